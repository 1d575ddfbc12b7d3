// User administration: create, edit and delete through the JSON routes.
(function () {
  const form = document.getElementById('user-form');
  const alertBox = document.getElementById('users-alert');
  const modalEl = document.getElementById('userModal');

  function show(message, kind) {
    alertBox.innerHTML = '';
    const div = document.createElement('div');
    div.className = 'alert alert-' + kind;
    div.textContent = message;
    alertBox.appendChild(div);
  }

  function flags() {
    const out = {};
    document.querySelectorAll('.perm-flag').forEach((box) => { out[box.dataset.flag] = box.checked; });
    return out;
  }

  function resetForm(username) {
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
    if (ok) { location.reload(); } else { show(data.error || 'Error', 'danger'); }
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
    if (result.ok) { location.reload(); } else { show(result.data.error || 'Error', 'danger'); }
    return result.ok;
  }));
})();
