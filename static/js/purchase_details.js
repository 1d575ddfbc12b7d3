// Invoice page: mailing the invoice.
(function () {
  const P = window.Purchases;
  const $ = (id) => document.getElementById(id);
  const form = $('email-form');
  const button = $('send-email');
  const invoice = $('invoice-number').textContent;

  form.addEventListener('submit', P.once(button, async () => {
    if (!form.reportValidity()) return false;
    P.showAlert($('email-alert'), 'جارٍ الإرسال...', 'info');
    const { ok, data } = await P.sendJson('/send_purchase_invoice_email/' + encodeURIComponent(invoice), 'POST', {
      email_to: $('email-to').value.trim(),
      subject: $('email-subject').value,
      message: $('email-message').value,
    });
    P.showAlert($('email-alert'), ok ? (data.message || 'Email sent successfully') : (data.error || 'Error'),
      ok ? 'success' : 'danger');
    return false;
  }));
})();
