// User administration: create, edit and delete through the JSON routes.
(function () {
  const form = document.getElementById('user-form');
  const alertBox = document.getElementById('users-alert');
  const modalEl = document.getElementById('userModal');

  const formAlert = document.getElementById('user-form-alert');

  // Into the open dialog when there is one, so a message is never hidden behind it.
  function show(message, kind, box) {
    box = box || (modalEl.classList.contains('show') ? formAlert : alertBox);
    box.innerHTML = '';
    const div = document.createElement('div');
    div.className = 'alert alert-' + kind;
    div.setAttribute('role', 'alert');
    div.textContent = message;
    box.appendChild(div);
  }

  const pending = PageNotice.take();
  if (pending) show(pending.message, pending.kind, alertBox);

  function flags() {
    const out = {};
    document.querySelectorAll('.perm-flag').forEach((box) => { out[box.dataset.flag] = box.checked; });
    return out;
  }

  function resetForm(username) {
    formAlert.innerHTML = '';
    document.getElementById('edit-username').value = username || '';
    document.getElementById('new-username').value = username || '';
    document.getElementById('new-username').disabled = !!username;
    document.getElementById('new-password').value = '';
    document.getElementById('user-form-title').textContent = username ? 'تعديل المستخدم' : 'إضافة مستخدم';
    document.querySelectorAll('.perm-flag').forEach((box) => { box.checked = false; });
  }

  function send(url, method, body) {
    return window.Frame.json(url, { method, json: body });
  }

  document.getElementById('new-user').addEventListener('click', () => resetForm(''));

  document.querySelectorAll('.edit-user').forEach((btn) => btn.addEventListener('click', async () => {
    const username = btn.dataset.username;
    resetForm(username);
    const { ok, data } = await send('/users/edit/' + encodeURIComponent(username), 'GET');
    if (!ok) { show(data.error || 'Error', 'danger'); return; }
    const perms = (data.data && data.data.permissions) || {};
    document.querySelectorAll('.perm-flag').forEach((box) => { box.checked = perms[box.dataset.flag] === true; });
    bootstrap.Modal.getOrCreateInstance(modalEl).show();
  }));

  document.querySelectorAll('.delete-user').forEach((btn) => btn.addEventListener('click', window.Frame.once(btn, async () => {
    const username = btn.dataset.username;
    if (!confirm('حذف المستخدم ' + username + '؟')) return false;
    const { ok, data } = await send('/users/delete/' + encodeURIComponent(username), 'DELETE');
    if (ok) { PageNotice.reloadWith(data.message, 'success'); } else { show(data.error || 'Error', 'danger'); }
    return ok;
  })));

  form.addEventListener('submit', window.Frame.once(form, async () => {
    const editing = document.getElementById('edit-username').value;
    const password = document.getElementById('new-password').value;
    const result = editing
      ? await send('/users/edit/' + encodeURIComponent(editing), 'POST', { password, permissions: flags() })
      : await send('/users', 'POST', {
          username: document.getElementById('new-username').value, password, permissions: flags(),
        });
    if (!result.ok) { show(result.data.error || 'Error', 'danger', formAlert); return false; }
    const own = result.data.own_permissions;
    if (own) {
      // One's own flags changed and hold already; without this page's flag, the dashboard.
      const message = result.data.message + '. صلاحياتك الجديدة سارية الآن.';
      if (own.can_manage_users !== true) location.replace('/Qormel/Dashboard/dashboard');
      else PageNotice.reloadWith(message, 'success');
      return true;
    }
    PageNotice.reloadWith(result.data.message, 'success');
    return true;
  }));
})();
