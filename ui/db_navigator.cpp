/*
 * Builds the navigator's row of tool buttons, draws their glyphs with QPainter, and wires each
 * button to a click handler and an optional window shortcut. A data link calls UpdateButtons on
 * every activity, data or editing change, and UpdateButtons derives each button's enabled state
 * from the dataset's state, Bof, Eof and CanModify. A click or a shortcut goes through Clicked,
 * which runs BtnClick and passes a dataset exception to OnError or rethrows it. An
 * application-wide event filter lets an enabled button's shortcut win over a focused control that
 * claims the same key.
 */
#include "ui/db_navigator.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QShortcut>
#include <QToolButton>

namespace corvantis {

namespace {

// The default hint and key sequence of one button.
struct TButtonDefaults {
  const char* hint;
  QKeySequence keys;
};

// Built once, on first use. The entries must stay in TNavigateBtn order, because the constructor
// indexes this array by the button's number.
const std::array<TButtonDefaults, kNavigateBtnCount>& ButtonDefaults() {
  static const std::array<TButtonDefaults, kNavigateBtnCount> defaults = {{
      {"Move to first record", QKeySequence(Qt::CTRL | Qt::Key_Home)},
      {"Move to prior record", QKeySequence(Qt::CTRL | Qt::Key_PageUp)},
      {"Move to next record", QKeySequence(Qt::CTRL | Qt::Key_PageDown)},
      {"Move to last record", QKeySequence(Qt::CTRL | Qt::Key_End)},
      {"Insert new record", QKeySequence(Qt::CTRL | Qt::Key_Insert)},
      {"Delete current record", QKeySequence(Qt::CTRL | Qt::Key_Delete)},
      {"Post changes of current record", QKeySequence(Qt::CTRL | Qt::Key_Return)},
      {"Cancel changes made to current record", QKeySequence(Qt::Key_Escape)},
  }};
  return defaults;
}

// The button glyphs, drawn on a 16-unit grid so that they need no font or image files:
// triangles (with a bar at the end for first and last), plus, minus, a check mark and a cross.
QIcon ButtonIcon(TNavigateBtn button, const QColor& colour) {
  constexpr int kScale = 2;  // drawn at twice the size, for sharp icons on dense screens
  QPixmap pixmap(16 * kScale, 16 * kScale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // From here on every coordinate is in the 16-unit space, so a 2-unit bar becomes 4 pixels wide.
  painter.scale(kScale, kScale);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  // Fills a triangle 6 units wide and 10 tall (y 3 to 13, apex at y 8). Left puts the apex at x;
  // otherwise the apex is at x + 6. For example, nbPrior with x 5 spans 5 to 11, centred on 8.
  auto triangle = [&](bool left, double x) {
    QPainterPath path;
    if (left) {
      path.moveTo(x + 6, 3);
      path.lineTo(x, 8);
      path.lineTo(x + 6, 13);
    } else {
      path.moveTo(x, 3);
      path.lineTo(x + 6, 8);
      path.lineTo(x, 13);
    }
    path.closeSubpath();
    painter.drawPath(path);
  };
  switch (button) {
    case nbFirst:
      // The bar covers x 4 to 6, and the triangle starts at 6.5 to leave a half-unit gap. nbLast
      // mirrors this with a triangle at 3.5 to 9.5 and a bar at 10 to 12.
      painter.drawRect(QRectF(4, 3, 2, 10));
      triangle(true, 6.5);
      break;
    case nbPrior:
      triangle(true, 5);
      break;
    case nbNext:
      triangle(false, 5);
      break;
    case nbLast:
      triangle(false, 3.5);
      painter.drawRect(QRectF(10, 3, 2, 10));
      break;
    case nbInsert:
      painter.drawRect(QRectF(3, 7, 10, 2));
      painter.drawRect(QRectF(7, 3, 2, 10));
      break;
    case nbDelete:
      painter.drawRect(QRectF(3, 7, 10, 2));
      break;
    case nbPost: {
      // The check mark is stroked rather than filled, so the brush is cleared and a round-capped
      // pen draws the polyline.
      painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      const QPointF check[] = {{3, 8.5}, {6.5, 12}, {13, 4}};
      painter.drawPolyline(check, 3);
      break;
    }
    case nbCancel:
      painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(4, 4), QPointF(12, 12));
      painter.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
  }
  // Painting must end before the pixmap is copied into the icon.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

// Follows the dataset's state and position for the buttons' enabled states.
class TDBNavigator::TNavigatorLink : public tabula::TDataLink {
 public:
  explicit TNavigatorLink(TDBNavigator& navigator) : navigator_(navigator) {}

 protected:
  void ActiveChanged() override { navigator_.UpdateButtons(); }
  void DataSetChanged() override { navigator_.UpdateButtons(); }
  void EditingChanged() override { navigator_.UpdateButtons(); }

 private:
  TDBNavigator& navigator_;  // owns this link
};

TDBNavigator::TDBNavigator(QWidget* parent)
    : QWidget(parent), link_(std::make_unique<TNavigatorLink>(*this)) {
  // Zero margins and spacing make the buttons sit flush against each other.
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The glyph colour is read once, at construction, so the icons are drawn in the palette colour
  // of that moment.
  const QColor glyph = palette().color(QPalette::ButtonText);
  for (int i = 0; i < kNavigateBtnCount; ++i) {
    const auto button = static_cast<TNavigateBtn>(i);
    auto* tool = new QToolButton(this);
    tool->setIcon(ButtonIcon(button, glyph));
    tool->setFocusPolicy(Qt::NoFocus);  // a click leaves the focus (and its edit) where it is
    if (button == nbPrior || button == nbNext) {
      tool->setAutoRepeat(true);
      tool->setAutoRepeatDelay(500);
      tool->setAutoRepeatInterval(100);
    }
    connect(tool, &QToolButton::clicked, this, [this, button] { Clicked(button); });
    layout->addWidget(tool);
    buttons_[static_cast<std::size_t>(i)] = tool;
    // SetHint and SetShortcut call Button(), so they can run only after the widget has been stored
    // in buttons_.
    SetHint(button, QString::fromLatin1(ButtonDefaults()[static_cast<std::size_t>(i)].hint));
    SetShortcut(button, ButtonDefaults()[static_cast<std::size_t>(i)].keys);
  }
  // The link has no data source yet, so this turns every button off.
  UpdateButtons();
  // Controls claim keys through shortcut overrides, which reach the application's filters.
  qApp->installEventFilter(this);
}

TDBNavigator::~TDBNavigator() {
  // The link goes first, so that no notification reaches a half-destroyed navigator.
  link_.reset();
}

tabula::TDataSource* TDBNavigator::DataSource() const { return link_->DataSource(); }

void TDBNavigator::SetDataSource(tabula::TDataSource* source) {
  // The buttons are recomputed here as well as in the link's notifications.
  link_->SetDataSource(source);
  UpdateButtons();
}

QToolButton* TDBNavigator::Button(TNavigateBtn button) const {
  // at() throws std::out_of_range for a value outside the enumeration.
  return buttons_.at(static_cast<std::size_t>(button));
}

const QString& TDBNavigator::Hint(TNavigateBtn button) const {
  return hints_.at(static_cast<std::size_t>(button));
}

void TDBNavigator::SetHint(TNavigateBtn button, const QString& text) {
  hints_.at(static_cast<std::size_t>(button)) = text;
  Button(button)->setAccessibleName(text);
  UpdateToolTip(button);
}

const QKeySequence& TDBNavigator::Shortcut(TNavigateBtn button) const {
  return shortcuts_.at(static_cast<std::size_t>(button));
}

void TDBNavigator::SetShortcut(TNavigateBtn button, const QKeySequence& keys) {
  const auto at = static_cast<std::size_t>(button);
  shortcuts_.at(at) = keys;
  // Deleting null does nothing. The old QShortcut always goes before a new one is made, so a
  // button never has more than one.
  delete shortcut_objects_[at];
  shortcut_objects_[at] = nullptr;
  // Escape is stored and shown in the tool tip, but no QShortcut is created for it. Because of the
  // null entry, eventFilter never takes Escape from a control.
  if (!keys.isEmpty() && keys != QKeySequence(Qt::Key_Escape)) {
    auto* shortcut = new QShortcut(keys, this);
    // The shortcut fires while any widget of the navigator's window has the focus.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, button] {
      // The enabled check keeps a shortcut from acting for a disabled button, which BtnClick alone
      // would do.
      if (Button(button)->isEnabled()) Clicked(button);
    });
    shortcut_objects_[at] = shortcut;
  }
  UpdateToolTip(button);
}

bool TDBNavigator::eventFilter(QObject* watched, QEvent* event) {
  // Only widgets' shortcut overrides are examined. Every other event passes on unchanged.
  if (event->type() != QEvent::ShortcutOverride || !watched->isWidgetType()) return false;
  // Controls of other windows keep their keys, and so do all controls while the navigator is
  // hidden or disabled.
  if (static_cast<QWidget*>(watched)->window() != window() || !isVisible() || !isEnabled()) {
    return false;
  }
  // This is a one-key sequence built from the event's key and modifiers, so a stored multi-key
  // sequence never matches it.
  const QKeySequence keys(static_cast<QKeyEvent*>(event)->keyCombination());
  for (std::size_t i = 0; i < shortcut_objects_.size(); ++i) {
    // Left unaccepted and kept from the control, the override lets the shortcut fire.
    if (shortcut_objects_[i] != nullptr && shortcuts_[i] == keys && buttons_[i]->isEnabled()) {
      event->ignore();
      return true;
    }
  }
  return false;
}

void TDBNavigator::UpdateToolTip(TNavigateBtn button) {
  const auto at = static_cast<std::size_t>(button);
  // Both SetHint and SetShortcut call this, so the tip reflects both. An empty shortcut leaves
  // just the hint.
  QString tip = hints_[at];
  if (!shortcuts_[at].isEmpty()) {
    tip += QStringLiteral(" (") + shortcuts_[at].toString(QKeySequence::NativeText) +
           QStringLiteral(")");
  }
  Button(button)->setToolTip(tip);
}

void TDBNavigator::UpdateButtons() {
  // A null link_, as after the destructor resets it, means there is nothing to follow.
  if (!link_) return;
  tabula::TDataSet* dataset = link_->DataSet();
  const bool active = link_->Active() && dataset != nullptr;
  // An inactive or missing dataset counts as dsInactive, so browsing and editing are both false.
  const tabula::TDataSetState state = active ? dataset->State() : tabula::dsInactive;
  const bool browsing = state == tabula::dsBrowse;
  const bool editing = state == tabula::dsEdit || state == tabula::dsInsert;
  const bool can_modify = active && dataset->CanModify();
  const bool up = active && !dataset->Bof();
  const bool down = active && !dataset->Eof();
  // The entries must follow TNavigateBtn order. First and prior share `up`; next and last share
  // `down`.
  const std::array<bool, kNavigateBtnCount> enabled = {
      up,
      up,
      down,
      down,
      can_modify && browsing,
      can_modify && browsing && !dataset->IsEmpty(),
      editing,
      editing,
  };
  for (std::size_t i = 0; i < enabled.size(); ++i) buttons_[i]->setEnabled(enabled[i]);
}

void TDBNavigator::BtnClick(TNavigateBtn button) {
  tabula::TDataSet* dataset = link_->DataSet();
  // Without an active dataset nothing happens to the data, but OnClick still fires.
  if (link_->Active() && dataset != nullptr) {
    switch (button) {
      case nbFirst:
        dataset->First();
        break;
      case nbPrior:
        dataset->Prior();
        break;
      case nbNext:
        dataset->Next();
        break;
      case nbLast:
        dataset->Last();
        break;
      case nbInsert:
        dataset->Insert();
        break;
      case nbDelete:
        // Without a handler the record is deleted without asking.
        if (!OnConfirmDelete || OnConfirmDelete(*this)) dataset->Delete();
        break;
      case nbPost:
        dataset->Post();
        break;
      case nbCancel:
        dataset->Cancel();
        break;
    }
  }
  // Reached only when the button's work threw nothing.
  if (OnClick) OnClick(*this, button);
}

void TDBNavigator::Clicked(TNavigateBtn button) {
  try {
    BtnClick(button);
  } catch (const std::exception& error) {
    // A bare throw rethrows the original object, so its dynamic type is kept for the caller.
    if (!OnError) throw;
    OnError(*this, error);
  }
}

}  // namespace corvantis
