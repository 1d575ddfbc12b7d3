// The kitchen ticket tells the tables page that opened it that it has come:
// that page counts the ticket's lines as sent to the kitchen only then.
(function () {
  const opener = window.opener;
  if (!opener || !document.getElementById('kitchen-ticket')) return;
  try {
    opener.postMessage({ kitchenTicket: location.pathname + location.search }, location.origin);
  } catch (e) {
    // The tables page has gone, or is of another origin: nobody waits for the ticket.
  }
})();
