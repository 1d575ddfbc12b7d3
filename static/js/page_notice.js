// A message that outlives a reload: a save that changes what the page lists
// reloads it, and the reloaded page says how the save went.
window.PageNotice = (function () {
  const KEY = 'page-notice';

  // Asks for the page again with GET (a page that answered a form post is not
  // posted again) and leaves `message` for it.
  function reloadWith(message, kind, url) {
    const target = url || location.pathname + location.search;
    sessionStorage.setItem(KEY, JSON.stringify({ path: new URL(target, location.href).pathname, message, kind }));
    location.replace(target);
  }

  // The message left for this page, once; null when there is none.
  function take() {
    const pending = sessionStorage.getItem(KEY);
    if (!pending) return null;
    sessionStorage.removeItem(KEY);
    try {
      const notice = JSON.parse(pending);
      return notice.path === location.pathname ? notice : null;
    } catch (e) {
      return null;
    }
  }

  return { reloadWith, take };
})();
