/*
 * Shows one decrypted entry as a column of rows and hands what the user copies to the clipboard
 * manager. The constructor builds the rows in display order; a row builder returns null when there
 * is nothing to show, and that row is left out. The password row switches between dots and
 * m_password in showPasswordState, and the one-time code row is kept current by a timer that
 * refreshTotp sets anew on each run. Edit and delete go out through callbacks, delete after an
 * awaited confirmation during which the dialog may be destroyed.
 */
#include "screens/password_details_dialog.h"

#include "context/app_context.h"
#include "crypto/secure_memory.h"
#include "device/clipboard_manager.h"
#include "protocol/clock.h"
#include "protocol/errors.h"
#include "protocol/timestamps.h"
#include "screens/confirm_delete_dialog.h"
#include "screens/fitting_scroll_area.h"
#include "screens/wrapped_text.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "store/vault_columns.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// Stands in for a null username or password and for an empty date. It is not empty itself, so
// buildDetailRow still makes the row.
const QString kNotAvailable = u"N/A"_s;

// What each copy button says it copies, for assistive technology (its tooltip only says "Copiar").
QString copyButtonName(const QString& key)
{
    if (key == VaultColumns::kUrl)
        return u"Copiar URL"_s;
    if (key == VaultColumns::kUsername)
        return u"Copiar usuario"_s;
    if (key == VaultColumns::kPassword)
        return u"Copiar contraseña"_s;
    if (key == VaultColumns::kNotes)
        return u"Copiar notas"_s;
    if (key == VaultColumns::kTotp)
        return u"Copiar código de un solo uso"_s;
    return u"Copiar"_s;
}

// Only a null value gives `absent`; a stored empty text comes back empty. So a null username shows
// "N/A", while an empty one gets no row at all.
QString valueOr(const Record& entry, const QString& key, const QString& absent)
{
    const QVariant value = entry.value(key);
    return value.isNull() ? absent : value.toString();
}

} // namespace

// The title is read from `entry` before the move below, because the base class is initialised
// ahead of the members. The body must use m_entry: `entry` has been moved from by then.
PasswordDetailsDialog::PasswordDetailsDialog(UiContext& ui, Record entry, QWidget* parent)
    : TitledDialog(valueOr(entry, VaultColumns::kSite, u"Detalles"_s), parent)
    , m_ui(ui)
    , m_entry(std::move(entry))
{
    setObjectName(u"passwordDetailsDialog"_s);
    setDismissOnOutsideClick(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The site is one of the values: selectable from the keyboard like the others.
    titleLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    titleLabel()->setFocusPolicy(Qt::StrongFocus);

    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, Theme::kSpaceXs, 0);
    rowsLayout->setSpacing(Theme::kSpaceL);
    auto addRow = [&](QWidget* row) {
        if (row)
            rowsLayout->addWidget(row);
    };
    // Must be set before the password row is built: buildDetailRow calls showPasswordState, which
    // takes both the text and the number of dots from m_password.
    m_password = rowValue(VaultColumns::kPassword);
    addRow(buildDetailRow(u"URL"_s, rowValue(VaultColumns::kUrl), VaultColumns::kUrl, true));
    addRow(buildDetailRow(u"Usuario"_s, rowValue(VaultColumns::kUsername), VaultColumns::kUsername, true));
    addRow(buildDetailRow(u"Contraseña"_s, m_password, VaultColumns::kPassword, true, true));
    addRow(buildTotpRow());
    addRow(buildDetailRow(u"Notas"_s, rowValue(VaultColumns::kNotes), VaultColumns::kNotes, true));
    auto* divider = new QFrame;
    divider->setObjectName(u"divider"_s);
    divider->setFrameShape(QFrame::NoFrame);
    divider->setFixedHeight(1);
    divider->setStyleSheet(u"background-color: %1;"_s.arg(Theme::scheme().outlineVariant.name()));
    rowsLayout->addWidget(divider);
    // The dates leave canCopy false, so they get no copy button and stay out of m_valueTexts.
    // formatDate turns an empty text into "N/A", so both rows always appear.
    addRow(
        buildDetailRow(u"Creado"_s, formatDate(valueOr(m_entry, VaultColumns::kCreatedAt, QString())), u"created"_s));
    addRow(buildDetailRow(u"Modificado"_s, formatDate(valueOr(m_entry, VaultColumns::kUpdatedAt, QString())),
                          u"updated"_s));
    rowsLayout->addStretch(1);

    auto* scroll = new FittingScrollArea;
    scroll->setWidget(rows);
    body()->addWidget(scroll);

    auto* remove = Theme::iconButton(Theme::Icon::Delete, u"Eliminar"_s, u"deleteButton"_s, this);
    remove->setIcon(Theme::icon(Theme::Icon::Delete, Theme::scheme().error));
    auto* edit = Theme::iconButton(Theme::Icon::Edit, u"Editar"_s, u"editButton"_s, this);
    auto* close = new QPushButton(u"Cerrar"_s);
    close->setObjectName(u"closeButton"_s);
    Theme::setVariant(close, Theme::ButtonVariant::Text);
    buttons()->addWidget(remove);
    buttons()->addWidget(edit);
    buttons()->addWidget(close);

    // The returned task is not kept: a QCoro task starts at once and runs on without its handle.
    connect(remove, &QToolButton::clicked, this, [this] { showDeleteConfirmation(); });
    // The callback is set after construction, so it is looked up at the click and may still be
    // empty.
    connect(edit, &QToolButton::clicked, this, [this] {
        if (m_onEdit)
            m_onEdit(m_entry);
    });
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    // Focus given to the dialog goes to Close, not to the delete button that comes first in the
    // row.
    setFocusProxy(close);
}

// The child widgets still exist while this body runs, since QObject deletes them afterwards, so
// the pointers in m_valueTexts can be used here.
PasswordDetailsDialog::~PasswordDetailsDialog()
{
    // Every holder lets go with releaseText, so whichever is last (this dialog or the home list)
    // wipes the text.
    for (WrappedText* text : std::as_const(m_valueTexts))
        text->releaseText();
    releaseText(m_password);
    wipeText(m_totpCode);
    releaseTexts(m_entry);
}

QWidget* PasswordDetailsDialog::buildTotpRow()
{
    const QString secret = m_entry.value(VaultColumns::kTotp).toString();
    // A null value converts to an empty text, so a missing secret and an empty one both mean no
    // row.
    if (secret.isEmpty())
        return nullptr;
    const QString label = u"Código de un solo uso"_s;
    auto* row = new QWidget;
    row->setObjectName(u"row_totp"_s);
    auto* caption = new QLabel(label.toUpper(), row);
    caption->setObjectName(u"label_totp"_s);
    Theme::setRole(caption, Theme::TextRole::Overline);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::kSpaceXs);
    layout->addWidget(caption);

    // When parse throws, m_totp stays empty: the row keeps its caption and a message, and no code
    // label, copy button or timer is made.
    try {
        m_totp = Totp::parse(secret);
    } catch (const AppError&) {
        // Stored by a device that wrote something else there: nothing to count.
        auto* problem = new QLabel(u"No se puede generar el código: la clave guardada no es válida."_s, row);
        problem->setObjectName(u"value_totp"_s);
        problem->setWordWrap(true);
        layout->addWidget(problem);
        return row;
    }

    m_totpText = new QLabel(row);
    m_totpText->setObjectName(u"value_totp"_s);
    m_totpText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_totpText->setFocusPolicy(Qt::StrongFocus);
    QFont code = m_totpText->font();
    code.setPointSizeF(code.pointSizeF() * 1.5);
    code.setBold(true);
    code.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    m_totpText->setFont(code);
    m_totpText->setAccessibleDescription(label);
    caption->setBuddy(m_totpText);
    m_totpCountdown = new QLabel(row);
    m_totpCountdown->setObjectName(u"totpCountdown"_s);
    Theme::setRole(m_totpCountdown, Theme::TextRole::BodySmall);
    auto* copy = Theme::iconButton(Theme::Icon::Copy, u"Copiar"_s, u"copy_totp"_s, row);
    copy->setAccessibleName(copyButtonName(VaultColumns::kTotp));
    connect(copy, &QToolButton::clicked, this, [this, label] {
        // The code of the moment of the click, not of the last refresh.
        refreshTotp();
        // The code is copied without the grouping that the label shows.
        m_ui.clipboard.copy(m_totpCode);
        m_ui.notices.show(label + u" copiado. Se borrará en 50 segundos."_s);
    });

    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(Theme::kSpaceS);
    line->addWidget(m_totpText, 0, Qt::AlignVCenter);
    line->addWidget(m_totpCountdown, 0, Qt::AlignVCenter);
    line->addStretch(1);
    line->addWidget(copy, 0, Qt::AlignVCenter);
    layout->addLayout(line);

    // Single shot, because each refresh works out its own delay to the next full second. A fixed
    // interval of one second would keep whatever offset it started with.
    m_totpTimer = new QTimer(this);
    m_totpTimer->setSingleShot(true);
    // Qt's default coarse timer may be off by 5 percent, about 50 ms on a full second, and could
    // fire before the second has changed.
    m_totpTimer->setTimerType(Qt::PreciseTimer);
    connect(m_totpTimer, &QTimer::timeout, this, &PasswordDetailsDialog::refreshTotp);
    // This first run fills both labels and starts the timer, so it has to come after all three
    // have been created.
    refreshTotp();
    return row;
}

void PasswordDetailsDialog::refreshTotp()
{
    if (!m_totp)
        return;
    // One clock reading serves the code, the seconds left and the next delay, so the three agree
    // with each other.
    const qint64 nowMs = m_ui.app.clock().nowMicrosecondsSinceEpoch() / 1000;
    // Rounds down before the epoch too, where plain division would round towards zero: -1 ms gives
    // (-1 - 999) / 1000 = -1, not 0. This keeps the delay computed below between 1 and 1000 ms.
    const qint64 seconds = nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000;
    // Wiped before the assignment drops the old text.
    wipeText(m_totpCode);
    m_totpCode = Totp::code(*m_totp, seconds);
    const int left = Totp::secondsLeft(*m_totp, seconds);
    m_totpText->setText(Totp::grouped(m_totpCode));
    m_totpCountdown->setText(u"%1 s"_s.arg(left));
    m_totpCountdown->setAccessibleName(u"Cambia en %1 segundos"_s.arg(left));
    // The next refresh at the start of the next second: the countdown moves on time, and the code
    // changes the moment its period ends.
    const qint64 untilNextSecond = 1000 - (nowMs - seconds * 1000);
    // With nowMs ending in 250 the delay is 750 ms; exactly on a second it is the full 1000.
    // Starting a running timer restarts it, so a refresh from the copy button moves the pending
    // one instead of adding a second cycle.
    m_totpTimer->start(m_ui.app.scaled(std::chrono::milliseconds(untilNextSecond)));
}

QString PasswordDetailsDialog::rowValue(const QString& key) const
{
    // These two keep their row even when null; the other values turn into an empty text and lose
    // theirs.
    const bool required = key == VaultColumns::kUsername || key == VaultColumns::kPassword;
    return valueOr(m_entry, key, required ? kNotAvailable : QString());
}

// Puts the caption above a line with the value and its buttons. `key` names the widgets and is
// also what the copy button looks up later, so with canCopy set it must be a column of the entry;
// the date rows can pass names of their own.
QWidget* PasswordDetailsDialog::buildDetailRow(const QString& label, const QString& value, const QString& key,
                                               bool canCopy, bool isPassword)
{
    if (value.isEmpty())
        return nullptr;

    auto* row = new QWidget;
    row->setObjectName(u"row_"_s + key);
    auto* caption = new QLabel(label.toUpper(), row);
    caption->setObjectName(u"label_"_s + key);
    Theme::setRole(caption, Theme::TextRole::Overline);

    auto* text = new WrappedText(row);
    text->setObjectName(u"value_"_s + key);
    QFont larger = text->font();
    larger.setPointSizeF(larger.pointSizeF() * 1.15);
    text->setFont(larger);
    text->setText(value);
    // The caption labels the value for assistive technology ("Usuario: ana@…"); the value tells what
    // it is, not the caption in capitals.
    caption->setBuddy(text);
    text->setAccessibleDescription(label);
    if (canCopy)
        m_valueTexts.append(text);
    // A copied selection goes where the copy buttons put a value: to the clipboard that empties itself.
    connect(text, &WrappedText::copyRequested, this, [this, label](QString selected) {
        m_ui.clipboard.copy(selected);
        releaseText(selected); // the clipboard may still hold it
        m_ui.notices.show(label + u" copiado. Se borrará en 50 segundos."_s);
    });

    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(Theme::kSpaceXs);
    line->addWidget(text, 1, Qt::AlignVCenter);
    // showPasswordState uses both m_passwordText and m_passwordToggle, so it is called once the
    // two are set. It replaces the plain value set above with dots before the row is returned.
    if (isPassword) {
        m_passwordText = text;
        m_passwordToggle =
            Theme::iconButton(Theme::Icon::Visibility, u"Mostrar/Ocultar"_s, u"togglePasswordButton"_s, row);
        line->addWidget(m_passwordToggle, 0, Qt::AlignTop);
        connect(m_passwordToggle, &QToolButton::clicked, this, [this] {
            m_isPasswordVisible = !m_isPasswordVisible;
            showPasswordState();
        });
        showPasswordState();
    }
    if (canCopy) {
        auto* copy = Theme::iconButton(Theme::Icon::Copy, u"Copiar"_s, u"copy_"_s + key, row);
        copy->setAccessibleName(copyButtonName(key));
        line->addWidget(copy, 0, Qt::AlignTop);
        // The real value is copied, also while the password is masked.
        connect(copy, &QToolButton::clicked, this, [this, label, key] {
            // Read from m_entry at the click, so the lambda holds no decrypted text. It captures
            // label and key by value, as the parameters are references that need not outlive this
            // call.
            m_ui.clipboard.copy(rowValue(key));
            m_ui.notices.show(label + u" copiado. Se borrará en 50 segundos."_s);
        });
    }

    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::kSpaceXs);
    layout->addWidget(caption);
    layout->addLayout(line);
    return row;
}

void PasswordDetailsDialog::showPasswordState()
{
    // One dot per UTF-16 code unit: a character beyond the Basic Multilingual Plane shows two.
    m_passwordText->setText(m_isPasswordVisible ? m_password : QString(m_password.size(), u'•'));
    // The icon and the accessible name tell what the next click will do, not the present state.
    m_passwordToggle->setIcon(Theme::icon(m_isPasswordVisible ? Theme::Icon::VisibilityOff : Theme::Icon::Visibility));
    m_passwordToggle->setAccessibleName(m_isPasswordVisible ? u"Ocultar contraseña"_s : u"Mostrar contraseña"_s);
}

QCoro::Task<> PasswordDetailsDialog::showDeleteConfirmation()
{
    // The dialog may be destroyed while the confirmation is open, and the coroutine would still
    // resume. After the wait, members may only be used once `self` has been checked.
    QPointer<PasswordDetailsDialog> self(this);
    const QVariant answer =
        co_await m_ui.navigator.showDialog(new ConfirmDeleteDialog(m_entry.value(VaultColumns::kSite).toString()));
    // `self` is tested first because m_onDelete is a member. An invalid answer converts to false
    // and deletes nothing. The callback comes last, so nothing here depends on the dialog
    // surviving it.
    if (self && answer.toBool() && m_onDelete)
        m_onDelete();
}

QString PasswordDetailsDialog::formatDate(const QString& text)
{
    if (text.isEmpty())
        return kNotAvailable;
    QDateTime local;
    // Microseconds are cut to milliseconds, which loses nothing visible as the output stops at
    // minutes.
    if (const auto micros = parseIsoTimestampMicros(text)) {
        local = QDateTime::fromMSecsSinceEpoch(*micros / 1000, Qt::LocalTime);
    } else {
        const QDate date = QDate::fromString(text, Qt::ISODate); // a date alone means its local midnight
        if (!date.isValid())
            return text;
        // Asks for the first moment of the day, as some time zones skip midnight when the clocks
        // change. Usually "2024-03-05" becomes "2024-03-05 00:00".
        local = date.startOfDay(Qt::LocalTime);
    }
    if (!local.isValid())
        return text;
    // The year is added as a plain number, without padding: year 985 starts with "985-", where the
    // pattern "yyyy" would give "0985-".
    return QString::number(local.date().year()) + local.toString(u"-MM-dd HH:mm"_s);
}
