// Small XLSX files for upload tests, and a look inside downloaded ones.
//
//   const bytes = workbook([{ name: 'Sheet1', rows: [['Code', 'Price'], ['A-1', 12.5], [null, 3]] }]);
//   const xml = unzipEntry(bytes, 'xl/worksheets/sheet1.xml');
//
// Texts go into the shared texts as spreadsheet programs write them; numbers
// are number cells; null, undefined or '' leaves the cell out, as a
// spreadsheet program saves a cell cleared by hand.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { deflateRawSync } from 'node:zlib';

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A zip archive of { name: string | Buffer } entries, deflated. */
// The media type every workbook download carries.
export const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

export function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of Object.entries(entries)) {
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
    const packed = deflateRawSync(data);
    const nameBytes = Buffer.from(name, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    locals.push(local, nameBytes, packed);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function columnLetter(n) {
  let s = '';
  for (; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

/**
 * The bytes of an XLSX workbook. sheets: [{ name, rows, hidden }], the first
 * sheet first; `extra` adds archive entries as they are (e.g. padding).
 */
export function workbook(sheets, { extra = {} } = {}) {
  const strings = [];
  const index = new Map();
  const shared = (s) => {
    if (!index.has(s)) {
      index.set(s, strings.length);
      strings.push(s);
    }
    return index.get(s);
  };
  const sheetXml = (rows) => {
    const body = rows
      .map((row, r) => {
        const cells = row
          .map((v, c) => {
            if (v === null || v === undefined || v === '') return '';
            const ref = `${columnLetter(c + 1)}${r + 1}`;
            if (typeof v === 'number') return `<c r="${ref}"><v>${v}</v></c>`;
            return `<c r="${ref}" t="s"><v>${shared(String(v))}</v></c>`;
          })
          .join('');
        return `<row r="${r + 1}">${cells}</row>`;
      })
      .join('');
    return (
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
      '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
      `<sheetData>${body}</sheetData></worksheet>`
    );
  };
  const entries = {};
  sheets.forEach((s, i) => {
    entries[`xl/worksheets/sheet${i + 1}.xml`] = sheetXml(s.rows);
  });
  const ns = 'http://schemas.openxmlformats.org/';
  entries['[Content_Types].xml'] =
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="${ns}package/2006/content-types">` +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
    sheets
      .map((_, i) => `<Override PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>`)
      .join('') +
    '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>' +
    '</Types>';
  entries['_rels/.rels'] =
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="${ns}package/2006/relationships">` +
    `<Relationship Id="rId1" Type="${ns}officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>` +
    '</Relationships>';
  entries['xl/workbook.xml'] =
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="${ns}spreadsheetml/2006/main" ` +
    `xmlns:r="${ns}officeDocument/2006/relationships"><sheets>` +
    sheets
      .map((s, i) => `<sheet name="${esc(s.name)}" sheetId="${i + 1}"${s.hidden ? ' state="hidden"' : ''} r:id="rId${i + 1}"/>`)
      .join('') +
    '</sheets></workbook>';
  entries['xl/_rels/workbook.xml.rels'] =
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="${ns}package/2006/relationships">` +
    sheets
      .map((_, i) => `<Relationship Id="rId${i + 1}" Type="${ns}officeDocument/2006/relationships/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`)
      .join('') +
    `<Relationship Id="rId${sheets.length + 1}" Type="${ns}officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>` +
    '</Relationships>';
  // Written last: the sheets above fill the list.
  entries['xl/sharedStrings.xml'] =
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><sst xmlns="${ns}spreadsheetml/2006/main" ` +
    `count="${strings.length}" uniqueCount="${strings.length}">` +
    strings.map((s) => `<si><t xml:space="preserve">${esc(s)}</t></si>`).join('') +
    '</sst>';
  return zip({ ...entries, ...extra });
}

/** One sheet of rows, the header row first. */
export const sheet = (rows, name = 'Sheet1') => workbook([{ name, rows }]);

/** The text of one entry of an archive, through Debian's unzip. */
export function unzipEntry(bytes, name) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-xlsx-'));
  try {
    const file = path.join(dir, 'book.xlsx');
    writeFileSync(file, bytes);
    return execFileSync('unzip', ['-p', file, name], { encoding: 'utf8', maxBuffer: 64 << 20 });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The elements named `tag` in an XML text, each as its own text. */
export function elements(xml, tag) {
  const re = new RegExp(`<${tag}(?=[\\s/>])[^>]*?(?:/>|>[\\s\\S]*?</${tag}>)`, 'g');
  return xml.match(re) ?? [];
}

/** An attribute's value in an element's text; undefined when absent. */
export function attribute(element, name) {
  const m = new RegExp(`\\s${name}="([^"]*)"`).exec(element.slice(0, element.indexOf('>') + 1));
  return m ? m[1].replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&') : undefined;
}

/**
 * The first sheet of a workbook with each cell's value and look (texts shared or in their cells):
 * { name, cells: { A1: { value, kind: 'text' | 'number', bold, fill: { pattern, fg, bg }, border: { left,
 * right, top, bottom } } }, widths: { A: 14.7109375 } }. Colours as stored ("FFCCCCCC").
 */
export function readStyledSheet(bytes) {
  const book = unzipEntry(bytes, 'xl/workbook.xml');
  const xml = unzipEntry(bytes, 'xl/worksheets/sheet1.xml');
  // The text of an <si> or <is>: its <t> parts together.
  const textOf = (item) => elements(item, 't').map((t) => t.replace(/^<t[^>]*>|<\/t>$/g, '')).join('')
    .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
  let shared = [];
  try {
    shared = elements(unzipEntry(bytes, 'xl/sharedStrings.xml'), 'si').map(textOf);
  } catch { /* no shared texts */ }
  const styles = unzipEntry(bytes, 'xl/styles.xml');
  const section = (tag) => elements(styles, tag)[0] ?? '';
  const fonts = elements(section('fonts'), 'font').map((f) => /<b\/>/.test(f));
  const fills = elements(section('fills'), 'fill').map((f) => {
    const pattern = elements(f, 'patternFill')[0] ?? '';
    const color = (tag) => attribute(elements(pattern, tag)[0] ?? '<x>', 'rgb');
    return { pattern: attribute(pattern, 'patternType') ?? 'none', fg: color('fgColor'), bg: color('bgColor') };
  });
  const borders = elements(section('borders'), 'border').map((b) => Object.fromEntries(
    ['left', 'right', 'top', 'bottom'].map((side) => [side, attribute(elements(b, side)[0] ?? '<x>', 'style') ?? null])));
  const xfs = elements(section('cellXfs'), 'xf').map((xf) => ({
    bold: fonts[Number(attribute(xf, 'fontId') ?? 0)],
    fill: fills[Number(attribute(xf, 'fillId') ?? 0)],
    border: borders[Number(attribute(xf, 'borderId') ?? 0)],
  }));
  const cells = {};
  for (const c of elements(xml, 'c')) {
    const v = (c.match(/<v>([^<]*)<\/v>/) ?? [])[1];
    const type = attribute(c, 't');
    const kind = type === 's' || type === 'inlineStr' ? 'text' : 'number';
    let value = v === undefined ? undefined : kind === 'text' ? shared[Number(v)] : Number(v);
    if (type === 'inlineStr') value = textOf(elements(c, 'is')[0] ?? '');
    cells[attribute(c, 'r')] = { value, kind, ...xfs[Number(attribute(c, 's') ?? 0)], formula: /<f>/.test(c) };
  }
  const widths = {};
  for (const col of elements(xml, 'col')) {
    for (let i = Number(attribute(col, 'min')); i <= Number(attribute(col, 'max')); i++) {
      widths[String.fromCharCode(64 + i)] = Number(attribute(col, 'width'));
    }
  }
  return { name: attribute(elements(book, 'sheet')[0], 'name'), cells, widths };
}
