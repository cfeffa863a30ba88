/*
 * Builds the form for one entry, checks what was typed and passes it to the save callback as a map
 * of column values. Typed, generated and scanned secrets all end up in the same fields, and
 * checkedTotpSecret turns the one-time code field into its stored form for saving. Saving and
 * reading a QR image are coroutines during which the dialog may be destroyed, so both hold a
 * QPointer to it and test that before using members again. The flags m_isSaving and m_isReadingQr
 * keep each from being started twice and together decide whether the QR button is enabled.
 */
#include "screens/password_form_dialog.h"

#include "context/app_context.h"
#include "crypto/secure_memory.h"
#include "crypto/totp.h"
#include "platform/file_dialogs.h"
#include "protocol/errors.h"
#include "screens/fitting_scroll_area.h"
#include "screens/named_combo_box.h"
#include "screens/notes_edit.h"
#include "screens/strength_meter.h"
#include "shell/notices.h"
#include "shell/qr_image_reader.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/widgets/loading_button.h"
#include "shell/widgets/text_field.h"
#include "store/vault_columns.h"
#include "utils/password_utils.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

using namespace Qt::StringLiterals;

namespace {

// A caption above a control, in the look of the text fields' captions.
QWidget* captioned(const QString& caption, QWidget* control)
{
    // Adding the control to the layout makes `box` its parent, so callers can pass a control
    // created without one.
    auto* box = new QWidget;
    auto* label = new QLabel(caption, box);
    Theme::setRole(label, Theme::TextRole::BodySmall);
    label->setBuddy(control);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::kSpaceXs);
    layout->addWidget(label);
    layout->addWidget(control);
    return box;
}

std::optional<qint64> categoryIdOf(const QVariant& value)
{
    // Without this test a null would convert to 0, which looks like a real id, and "no category"
    // could not be told apart from it.
    if (value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

} // namespace

// The fields are filled before the signals are connected, so loading an entry runs none of the
// slots. The starting state of the masks and the strength meter is therefore set by direct calls
// in between.
PasswordFormDialog::PasswordFormDialog(UiContext& ui, OnSave onSave, std::optional<Record> entry,
                                       RecordList availableCategories, QWidget* parent)
    : TitledDialog(entry ? u"Editar Contraseña"_s : u"Agregar Nueva Contraseña"_s, parent)
    , m_ui(ui)
    , m_onSave(std::move(onSave))
    , m_generator(ui.app.random())
{
    setObjectName(u"passwordFormDialog"_s);
    setDismissOnOutsideClick(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* form = new QWidget;
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(0, 0, Theme::kSpaceXs, 0);
    formLayout->setSpacing(Theme::kSpaceL);

    // Each call appends to the layout, so the order of the calls is the order on screen. It
    // returns the whole TextField, since the password and secret fields also need their trailing
    // buttons and masking.
    auto addField = [&](const QString& label, const QString& name) {
        auto* field = new TextField(label, form);
        field->lineEdit()->setObjectName(name);
        formLayout->addWidget(field);
        return field;
    };
    m_site = addField(u"Sitio Web o App"_s, u"siteInput"_s)->lineEdit();
    m_url = addField(u"URL (opcional)"_s, u"urlInput"_s)->lineEdit();
    m_username = addField(u"Usuario / Email"_s, u"usernameInput"_s)->lineEdit();
    m_passwordField = addField(u"Contraseña"_s, u"passwordInput"_s);
    m_password = m_passwordField->lineEdit();
    m_generate =
        m_passwordField->addTrailingButton(Theme::Icon::Generate, u"Generar contraseña"_s, u"generateButton"_s);
    m_toggle =
        m_passwordField->addTrailingButton(Theme::Icon::Visibility, u"Mostrar/Ocultar"_s, u"togglePasswordButton"_s);

    m_meter = new StrengthMeter(form);
    formLayout->addWidget(m_meter);

    // The one-time code secret, masked like the password: it gives the codes to whoever reads it.
    m_totpField = addField(u"Código de un solo uso (TOTP)"_s, u"totpInput"_s);
    m_totp = m_totpField->lineEdit();
    m_totp->setPlaceholderText(u"Clave o enlace otpauth://"_s);
    m_readQr =
        m_totpField->addTrailingButton(Theme::Icon::QrCode, u"Leer código QR de una imagen…"_s, u"readQrButton"_s);
    m_readQr->setAccessibleName(u"Leer código QR de una imagen…"_s);
    m_totpToggle = m_totpField->addTrailingButton(Theme::Icon::Visibility, u"Mostrar/Ocultar"_s, u"toggleTotpButton"_s);
    m_totpProblem = new QLabel(form);
    m_totpProblem->setObjectName(u"totpProblem"_s);
    m_totpProblem->setWordWrap(true);
    m_totpProblem->setStyleSheet(u"color: %1;"_s.arg(Theme::scheme().error.name()));
    Theme::setRole(m_totpProblem, Theme::TextRole::BodySmall);
    m_totpProblem->hide();
    formLayout->addWidget(m_totpProblem);

    m_notes = new NotesEdit;
    m_notes->setObjectName(u"notesInput"_s);
    m_notes->setAccessibleName(u"Notas (opcional)"_s);
    formLayout->addWidget(captioned(u"Notas (opcional)"_s, m_notes));

    m_category = new NamedComboBox;
    m_category->setObjectName(u"categorySelect"_s);
    // Named by its caption: its value is what is chosen, not what it is.
    m_category->setAccessibleName(u"Categoría"_s);
    // Stays first: index 0 is what gets selected when the entry has no category. Its null data
    // becomes nullopt in categoryIdOf.
    m_category->addItem(u"Ninguna"_s, QVariant());
    // The ids are stored as 64-bit integers, the type that findData is later given to look up the
    // entry's category.
    for (const Record& category : std::as_const(availableCategories))
        m_category->addItem(category.value(VaultColumns::kName).toString(),
                            category.value(VaultColumns::kId).toLongLong());
    formLayout->addWidget(captioned(u"Categoría"_s, m_category));
    formLayout->addStretch(1);

    auto* scroll = new FittingScrollArea;
    scroll->setWidget(form);
    body()->addWidget(scroll);

    m_cancel = addCancelButton();
    m_save = addButton(new LoadingButton(u"Guardar"_s), u"saveButton"_s, Theme::ButtonVariant::Filled);

    if (entry) {
        // Copies of their own: each field wipes its text as it goes, which it may only do to a text
        // that the home list does not share.
        m_site->setText(secretCopy(entry->value(VaultColumns::kSite).toString()));
        m_url->setText(secretCopy(entry->value(VaultColumns::kUrl).toString()));
        m_username->setText(secretCopy(entry->value(VaultColumns::kUsername).toString()));
        m_password->setText(secretCopy(entry->value(VaultColumns::kPassword).toString()));
        m_totp->setText(secretCopy(entry->value(VaultColumns::kTotp).toString()));
        // The notes go into a text document, which keeps the characters in a buffer of its own, so
        // no separate copy is made first.
        m_notes->setPlainText(entry->value(VaultColumns::kNotes).toString());
        m_selectedCategoryId = categoryIdOf(entry->value(VaultColumns::kCategoryId));
    }
    // A category that is not among the choices shows no choice; it is kept unless one is made.
    m_category->setCurrentIndex(m_selectedCategoryId ? m_category->findData(*m_selectedCategoryId) : 0);

    // Both secrets start masked, in edit mode too. These calls also give the two toggle buttons
    // their first icon and accessible name.
    setPasswordVisible(false);
    setTotpVisible(false);
    checkPasswordStrength();

    connect(m_password, &QLineEdit::textChanged, this, &PasswordFormDialog::checkPasswordStrength);
    connect(m_generate, &QToolButton::clicked, this, &PasswordFormDialog::generateAndSetPassword);
    connect(m_toggle, &QToolButton::clicked, this, [this] { setPasswordVisible(!m_isPasswordVisible); });
    connect(m_totpToggle, &QToolButton::clicked, this, [this] { setTotpVisible(!m_isTotpVisible); });
    // textEdited reports typing but not setText, so readQrImage has to hide the message itself.
    connect(m_totp, &QLineEdit::textEdited, this, [this] { m_totpProblem->hide(); });
    connect(m_readQr, &QToolButton::clicked, this, [this] { readQrImage(); });
    // activated reports a choice by the user, not setCurrentIndex. An entry whose category 7 is
    // not in the list gets index -1 above, yet m_selectedCategoryId stays 7 and is saved as 7.
    connect(m_category, &QComboBox::activated, this,
            [this](int index) { m_selectedCategoryId = categoryIdOf(m_category->itemData(index)); });
    connect(m_save, &QPushButton::clicked, this, [this] { saveForm(); });
    setFocusProxy(m_site);
}

void PasswordFormDialog::checkPasswordStrength()
{
    const QString password = m_password->text();
    m_meter->setAnalysis(PasswordUtils::checkPasswordStrength(password));
    // An empty field hides the meter instead of rating an empty password.
    m_meter->setVisible(!password.isEmpty());
}

void PasswordFormDialog::generateAndSetPassword()
{
    // Setting the text emits textChanged, which updates the strength meter; no call is needed
    // here.
    m_password->setText(m_generator.generatePassword());
    // Unmasked so that the user can see what was generated.
    setPasswordVisible(true);
}

void PasswordFormDialog::setPasswordVisible(bool visible)
{
    m_isPasswordVisible = visible;
    m_passwordField->setMasked(!visible);
    m_toggle->setIcon(Theme::icon(visible ? Theme::Icon::VisibilityOff : Theme::Icon::Visibility));
    m_toggle->setAccessibleName(visible ? u"Ocultar contraseña"_s : u"Mostrar contraseña"_s);
}

void PasswordFormDialog::setTotpVisible(bool visible)
{
    m_isTotpVisible = visible;
    m_totpField->setMasked(!visible);
    m_totpToggle->setIcon(Theme::icon(visible ? Theme::Icon::VisibilityOff : Theme::Icon::Visibility));
    m_totpToggle->setAccessibleName(visible ? u"Ocultar código de un solo uso"_s : u"Mostrar código de un solo uso"_s);
}

// Has three results: an empty text when there is no secret, the secret as an address, or nullopt
// when the text was refused. Callers must test the optional and not the text, because empty is a
// valid result.
std::optional<QString> PasswordFormDialog::checkedTotpSecret()
{
    // A field holding only spaces counts as no secret, not as a wrong one.
    if (m_totp->text().trimmed().isEmpty())
        return QString();
    try {
        // A bare key and a full otpauth address both pass through parse and toUri, so they are
        // stored in the same form.
        return Totp::toUri(Totp::parse(m_totp->text()));
    } catch (const AppError& e) {
        showTotpProblem(e.message());
        return std::nullopt;
    }
}

void PasswordFormDialog::showTotpProblem(const QString& problem)
{
    m_totpProblem->setText(problem);
    m_totpProblem->show();
    // The description ties the message to the field for assistive technology, and is set before
    // the focus moves there.
    m_totp->setAccessibleDescription(problem);
    m_totp->setFocus(Qt::OtherFocusReason);
    // Said aloud as well as shown under the field.
    m_ui.notices.show(problem, NoticeColour::Failure);
}

QCoro::Task<> PasswordFormDialog::readQrImage()
{
    // Also refused during a save, when the fields must stay as they were handed over.
    if (m_isReadingQr || m_isSaving)
        co_return;
    const std::optional<QString> path = m_ui.app.fileDialogs().openImage(u"Leer código QR de una imagen"_s);
    if (!path)
        co_return;
    // Set once a file has been chosen, so a cancelled choice has nothing to undo.
    m_isReadingQr = true;
    m_readQr->setEnabled(false);
    QPointer<PasswordFormDialog> self(this);
    // Decoding runs on a pool thread so the window stays responsive. The lambda takes the path by
    // value and not `this`, so it can finish after the dialog is gone.
    auto reading = QtConcurrent::run([file = *path] { return QrImageReader::read(file); });
    QrImageReader::Result read = co_await reading;
    // Wipes the scanned text on each way out from here. It stands before the `self` test so that
    // it also runs when the dialog was destroyed during the wait.
    const auto forget = qScopeGuard([&read] { wipeText(read.text); });
    if (!self)
        co_return;
    m_isReadingQr = false;
    // A save may have started while the image was being read. The button then stays disabled here,
    // and setSaving(false) enables it later because m_isReadingQr is already false.
    m_readQr->setEnabled(!m_isSaving);
    switch (read.outcome) {
    case QrImageReader::Result::Outcome::NoImage:
        m_ui.notices.show(u"No se pudo abrir la imagen."_s, NoticeColour::Failure);
        co_return;
    case QrImageReader::Result::Outcome::NoCode:
        m_ui.notices.show(u"La imagen no contiene ningún código QR legible."_s, NoticeColour::Failure);
        co_return;
    case QrImageReader::Result::Outcome::Found:
        break;
    }
    // Tested before the field is touched, so a code holding some other link does not replace a
    // secret already typed.
    if (!read.text.trimmed().startsWith(u"otpauth://"_s, Qt::CaseInsensitive)) {
        m_ui.notices.show(u"El código QR de la imagen no es de un código de un solo uso (otpauth://)."_s,
                          NoticeColour::Failure);
        co_return;
    }
    // The field gets a copy of its own because the guard above wipes read.text when this function
    // ends.
    m_totp->setText(secretCopy(read.text));
    m_totpProblem->hide();
    m_totp->setAccessibleDescription(QString());
    // Called for its check: an address that does not parse gets its message under the field, and
    // the text stays there to be corrected. The success notice appears only if it parses.
    if (checkedTotpSecret())
        m_ui.notices.show(u"Código QR leído."_s);
}

void PasswordFormDialog::setSaving(bool saving)
{
    m_isSaving = saving;
    // Read-only instead of disabled, so the texts can still be selected while the save runs.
    for (QLineEdit* field : {m_site, m_url, m_username, m_password, m_totp})
        field->setReadOnly(saving);
    m_notes->setReadOnly(saving);
    m_generate->setEnabled(!saving);
    m_toggle->setEnabled(!saving);
    m_totpToggle->setEnabled(!saving);
    // The mirror of the test in readQrImage: the end of a save does not enable the button while an
    // image is still being read.
    m_readQr->setEnabled(!saving && !m_isReadingQr);
    m_category->setEnabled(!saving);
    m_cancel->setEnabled(!saving);
    m_save->setBusy(saving);
}

QCoro::Task<> PasswordFormDialog::saveForm()
{
    // The save runs across event loop turns, so a second click could otherwise start another one.
    if (m_isSaving)
        co_return;
    // Not trimmed: a text of spaces counts as filled in.
    if (m_site->text().isEmpty() || m_username->text().isEmpty() || m_password->text().isEmpty()) {
        m_ui.notices.show(u"Por favor, completa los campos obligatorios."_s);
        co_return;
    }

    // Checked before setSaving(true), so a refused secret returns with the form still editable.
    std::optional<QString> totp = checkedTotpSecret();
    if (!totp)
        co_return;

    setSaving(true);
    QVariantMap values{
        {VaultColumns::kSite, m_site->text()},
        {VaultColumns::kUsername, m_username->text()},
        {VaultColumns::kPassword, m_password->text()},
        {VaultColumns::kNotes, m_notes->toPlainText()},
        {VaultColumns::kUrl, m_url->text()},
        {VaultColumns::kTotp, *totp},
        {VaultColumns::kCategoryId, m_selectedCategoryId ? QVariant(*m_selectedCategoryId) : QVariant()},
    };
    // Taken before the wait together with the two locals below, since `this` may be gone when the
    // coroutine resumes.
    QPointer<PasswordFormDialog> self(this);
    Notices& notices = m_ui.notices;
    const OnSave onSave = m_onSave; // the dialog may be dismissed while the save runs
    try {
        co_await onSave(values);
        // The saved texts are the fields' own again, which wipe them as the dialog goes.
        releaseTexts(values);
        // A dismissed dialog can still exist for a while, so `self` alone is not enough: accept is
        // for one that is still open.
        if (self && isOpen())
            accept();
    } catch (const std::exception& e) {
        // The form stays open with its texts, so the user can try again. After a dismissal the
        // failure is not reported here.
        if (self && isOpen())
            notices.show(u"Error al guardar: "_s + errorText(e), NoticeColour::Failure);
    }
    // The stored form of the secret is this function's own: the last holder wipes it.
    releaseTexts(values);
    releaseText(*totp);
    // Reached after success and failure alike; after a failure this makes the fields editable
    // again.
    if (self)
        setSaving(false);
}
