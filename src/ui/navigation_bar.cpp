// NavigationBar: the controls under the viewer, their enablement and the plane controls' ranges.
#include "ui/navigation_bar.h"

#include "ui/features.h"

#include <QEvent>
#include <QLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <algorithm>
#include <limits>
#include <vector>

namespace lumenfield {

namespace {

// Builds the viewer's control bar and wraps its controls into as many rows as the available width
// demands. User input on the spin boxes, slider and buttons leaves the bar as signals, while the
// setters push image dimensions, folder position, zoom and enablement back into the controls.
// Hiding a control takes it out of the layout's row calculation, so a change of image can change
// the number of rows. Once attach_to has put the bar in a scroll area, resizes and layout requests
// recompute that area's fixed height from the same row calculation that places the controls.
const QString MINUS_SIGN = QString(QChar(0x2212));

// A label at least `min_width` wide that still never shrinks below its own text (a plain minimum
// width would let the layout clip "100%" or "12/120" when the bar is short of room).
class AtLeastLabel : public QLabel {
public:
    AtLeastLabel(const QString& text, int min_width, QWidget* parent) : QLabel(text, parent), _min_width(min_width) {}
    // Both hints are raised to the floor, so the label keeps a steady width while short texts
    // change and still grows for long ones: with a floor of 40, a text needing 22 px gives 40 and
    // one needing 55 gives 55.
    QSize minimumSizeHint() const override {
        QSize size = QLabel::minimumSizeHint();
        size.setWidth(std::max(size.width(), _min_width));
        return size;
    }
    QSize sizeHint() const override {
        QSize size = QLabel::sizeHint();
        size.setWidth(std::max(size.width(), _min_width));
        return size;
    }

private:
    int _min_width;
};

// The parent owns the label. Object names are shared by several controls, so they work as style
// groups and not as unique keys for a lookup. Without a min_width the result is a plain QLabel.
QLabel* nav_label(const QString& text, const QString& object_name, QWidget* parent,
                  const QString& tooltip = QString(), int min_width = 0) {
    auto* label = min_width > 0 ? new AtLeastLabel(text, min_width, parent) : new QLabel(text, parent);
    label->setObjectName(object_name);
    if (!tooltip.isEmpty()) label->setToolTip(tooltip);
    return label;
}

QPushButton* nav_button(const QString& text, const QString& object_name, QWidget* parent,
                        const QString& tooltip = QString()) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    return button;
}

// Taking QWidget pointers lets one call mix labels, buttons, spin boxes and sliders. A hidden
// widget's layout item reports isEmpty(), which is how the wrapping layout knows to leave no gap
// for it.
void set_all_visible(std::initializer_list<QWidget*> widgets, bool visible) {
    for (QWidget* widget : widgets) widget->setVisible(visible);
}

// The bar's layout: one row, left to right, with the stretches between its groups (plane
// controls | folder position | zoom and tools), as long as the row fits. When the viewer is too
// narrow for one row, whole groups move to further rows, and a group wider than the bar on its
// own breaks between its controls. Nothing goes behind the scroll bar until a single control is
// wider than the bar.
// Set on a control where a group that must wrap may start a new row.
constexpr const char* BREAK_BEFORE = "navRowBreakBefore";

// Measuring and placing both go through _rows, so the height reported for a width matches the rows
// later laid out at that width. Nothing is cached: rows are rebuilt from the current size hints
// and visibility on each query, and no invalidation is needed here when a control changes.
class WrappingBarLayout : public QLayout {
public:
    explicit WrappingBarLayout(QWidget* parent) : QLayout(parent) {}
    ~WrappingBarLayout() override {
        while (QLayoutItem* item = WrappingBarLayout::takeAt(0)) delete item;
    }

    // The layout owns what is added and deletes it in its destructor; takeAt hands ownership back
    // to the caller.
    void addItem(QLayoutItem* item) override { _items.append(item); }
    // The spacer serves purely as a group boundary. _rows recognises it by spacerItem(), and
    // _arrange computes the stretch itself, so the size and policy given here do not affect the
    // placement.
    void addStretch() { addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum)); }
    int count() const override { return static_cast<int>(_items.size()); }
    // QList::value yields a null pointer for an index out of range, which is how QLayout's callers
    // detect the end of the items.
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of the placement: the rectangle's height is irrelevant because the rows depend on
    // the width alone.
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }

    QSize sizeHint() const override {
        // With a practically unlimited width everything lands in one row, so the front row is the
        // whole bar and the hint is its unwrapped size.
        const Rows rows = _rows(std::numeric_limits<int>::max() / 2);
        const QMargins m = contentsMargins();
        const int width = rows.empty() ? 0 : rows.front().width;
        return {width + m.left() + m.right(), _height(rows) + m.top() + m.bottom()};
    }
    // The width is that of the widest visible control, the point down to which wrapping still
    // helps. It uses sizeHint() because _arrange gives controls their hinted width and does not
    // squeeze them. The height covers a single row; the real height for a width comes from
    // heightForWidth.
    QSize minimumSize() const override {
        int widest = 0;
        int tallest = 0;
        for (QLayoutItem* item : _items) {
            if (item->isEmpty() || item->spacerItem() != nullptr) continue;
            widest = std::max(widest, item->sizeHint().width());
            tallest = std::max(tallest, item->sizeHint().height());
        }
        const QMargins m = contentsMargins();
        return {widest + m.left() + m.right(), tallest + m.top() + m.bottom()};
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        _arrange(rect, true);
    }

private:
    using Segment = std::vector<QLayoutItem*>;
    struct Row {
        std::vector<Segment> segments;  // the row's groups (or the parts of one broken group)
        int width = 0;                  // at the smallest gaps between groups
    };
    using Rows = std::vector<Row>;

    // The segment must not be empty, since an empty one would count a negative gap; _rows and
    // _pieces pass segments with at least one item. Widths 40, 30 and 50 with a spacing of 8 give
    // 120 + 16 = 136.
    int _width_of(const Segment& segment) const {
        int width = 0;
        for (QLayoutItem* item : segment) width += item->sizeHint().width();
        return width + spacing() * static_cast<int>(segment.size() - 1);
    }
    // Between two groups of one row: a stretch with the spacing on either side of it.
    int _group_gap() const { return 2 * spacing(); }

    // Fills rows greedily from left to right: a group joins the last row if it fits there with the
    // group gap, otherwise it starts a new row, and it is cut up when it is wider than
    // `available`. Item order is preserved throughout.
    Rows _rows(int available) const {
        std::vector<Segment> groups(1);
        for (QLayoutItem* item : _items) {
            if (item->spacerItem() != nullptr) {
                // A boundary opens a new group only after a group that has items, so a group whose
                // controls are all hidden disappears instead of leaving an empty segment and a
                // double gap.
                if (!groups.back().empty()) groups.emplace_back();
            } else if (!item->isEmpty()) {
                groups.back().push_back(item);
            }
        }
        // Drops the group left open by a trailing stretch, or the initial one when no item is
        // visible; in that case the result has no rows, which sizeHint and _height both handle.
        if (groups.back().empty()) groups.pop_back();

        Rows rows;
        for (const Segment& group : groups) {
            const int width = _width_of(group);
            if (!rows.empty() && rows.back().width + _group_gap() + width <= available) {
                rows.back().segments.push_back(group);
                rows.back().width += _group_gap() + width;
            } else if (width <= available || group.size() == 1) {
                rows.push_back(Row{{group}, width});
            } else {
                // A group wider than the bar continues on the next rows, its first piece joining
                // the row before it when there is room.
                bool first = true;
                for (const Segment& piece : _pieces(group, available)) {
                    const int piece_width = _width_of(piece);
                    // The first piece meets a different group and needs the wide gap, later ones
                    // continue their own group. With 400 available, spacing 8 and a row at 200, a
                    // first piece of 150 fits (200 + 16 + 150 = 366), but a next piece of 60 would
                    // need 434 and opens a new row.
                    const int gap = first ? _group_gap() : spacing();
                    if (!rows.empty() && rows.back().width + gap + piece_width <= available) {
                        if (first) {
                            rows.back().segments.push_back(piece);
                        } else {
                            // Later pieces are merged into the segment of their own group, because
                            // _arrange stretches the space between segments and would otherwise
                            // tear the group apart. The last segment is this group's, since the
                            // preceding piece was put there.
                            Segment& same_group = rows.back().segments.back();
                            same_group.insert(same_group.end(), piece.begin(), piece.end());
                        }
                        rows.back().width += gap + piece_width;
                    } else {
                        rows.push_back(Row{{piece}, piece_width});
                    }
                    first = false;
                }
            }
        }
        return rows;
    }

    // A group cut into pieces that fit `available`: first where a new set of controls starts (a
    // control marked BREAK_BEFORE: the Z and channel captions, the tool buttons), then, for a
    // piece still too wide, between single controls.
    std::vector<Segment> _pieces(const Segment& group, int available) const {
        std::vector<Segment> sets(1);
        for (QLayoutItem* item : group) {
            const QWidget* widget = item->widget();
            // The check for a non-empty set keeps a marked control that leads its group, such as
            // the Z caption when the time controls are hidden, from leaving an empty set before
            // it. Widgets without the property yield an invalid QVariant, which reads as false.
            if (!sets.back().empty() && widget != nullptr && widget->property(BREAK_BEFORE).toBool()) sets.emplace_back();
            sets.back().push_back(item);
        }
        std::vector<Segment> pieces;
        for (const Segment& set : sets) {
            if (_width_of(set) <= available) {
                pieces.push_back(set);
                continue;
            }
            Segment part;
            int part_width = 0;
            for (QLayoutItem* item : set) {
                const int item_width = item->sizeHint().width();
                // An item is accepted unconditionally into an empty part, so one wider than
                // `available` still ends up in a piece of its own. With 300 available and spacing
                // 8, widths 120, 100 and 90 give 228 for the first two; the third would make 326,
                // so it starts a new piece.
                if (!part.empty() && part_width + spacing() + item_width > available) {
                    pieces.push_back(part);
                    part.clear();
                    part_width = 0;
                }
                part_width += (part.empty() ? 0 : spacing()) + item_width;
                part.push_back(item);
            }
            pieces.push_back(part);
        }
        return pieces;
    }

    static int _row_height(const Row& row) {
        int height = 0;
        for (const Segment& segment : row.segments) {
            for (QLayoutItem* item : segment) height = std::max(height, item->sizeHint().height());
        }
        return height;
    }
    int _height(const Rows& rows) const {
        int height = 0;
        for (const Row& row : rows) height += _row_height(row);
        // Spacing counts between rows, so the clamp keeps a bar without visible controls at height
        // 0 instead of a negative one.
        return height + spacing() * std::max(0, static_cast<int>(rows.size()) - 1);
    }

    // Places the items inside `rect` (when `apply`) and returns the height they need.
    int _arrange(const QRect& rect, bool apply) const {
        const QMargins m = contentsMargins();
        const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
        const Rows rows = _rows(area.width());
        if (apply) {
            int y = area.top();
            for (const Row& row : rows) {
                const int row_height = _row_height(row);
                const int gaps = static_cast<int>(row.segments.size()) - 1;
                // Clamped because a single control wider than the bar makes the row exceed the
                // area; such a row simply starts at the left edge and runs over.
                const int extra = std::max(0, area.width() - row.width);
                int x = area.left();
                for (int s = 0; s <= gaps; ++s) {
                    for (QLayoutItem* item : row.segments[s]) {
                        const QSize size = item->sizeHint().boundedTo(QSize(item->sizeHint().width(), row_height));
                        // Centres the control vertically in its row: one 24 px high in a 36 px row
                        // is placed 6 px down.
                        item->setGeometry(QRect(x, y + (row_height - size.height()) / 2, size.width(), size.height()));
                        x += size.width() + spacing();
                    }
                    // The stretches between groups share what the row leaves over.
                    if (s < gaps) x += spacing() + extra / gaps + (s < extra % gaps ? 1 : 0);
                }
                y += row_height + spacing();
            }
        }
        return _height(rows) + m.top() + m.bottom();
    }

    QList<QLayoutItem*> _items;
};

// The time point: its value is the zero-based index the window reads planes by, its text the
// one-based number a person reads, like the Z and channel controls beside it.
class OneBasedSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    // Value 0 is displayed as "1", while value() and valueChanged keep the zero-based index.
    QString textFromValue(int value) const override { return QString::number(value + 1); }
    int valueFromText(const QString& text) const override { return text.toInt() - 1; }
    QValidator::State validate(QString& input, int& pos) const override {
        (void)pos;
        bool ok = false;
        // The text arrives with its decoration, which is cut off by length: "5 / 12" with the
        // suffix " / 12" leaves "5".
        const QString number = input.mid(prefix().size(), input.size() - prefix().size() - suffix().size()).trimmed();
        if (number.isEmpty()) return QValidator::Intermediate;
        const int n = number.toInt(&ok);
        if (!ok) return QValidator::Invalid;
        // A number outside the range is Intermediate, not Invalid, so the keystroke is accepted
        // and the user can go on editing. With a range of 0 to 11, "12" is Acceptable while "0"
        // and "13" are Intermediate.
        return n - 1 >= minimum() && n - 1 <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
    }
};

}  // namespace

NavigationBar::NavigationBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("navContainer"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // Qt draw it.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new WrappingBarLayout(this);
    layout->setContentsMargins(14, 6, 14, 6);
    // This one value also sets the distance between rows and, doubled to 16, the smallest gap
    // between groups.
    layout->setSpacing(8);
    const QString label_name = QStringLiteral("navLabel");
    const QString arrow_name = QStringLiteral("spinArrowButton");
    const QString zoom_name = QStringLiteral("zoomButton");

    // Time.
    _time_label = nav_label(QStringLiteral("Time:"), label_name, this,
                            QStringLiteral("Navigate through time series frames"));
    _time_minus = nav_button(MINUS_SIGN, arrow_name, this);
    _time_spin = new OneBasedSpinBox(this);
    _time_spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    _time_spin->setRange(0, 0);
    _time_spin->setToolTip(QStringLiteral("Select time point (T)"));
    _time_plus = nav_button(QStringLiteral("+"), arrow_name, this);
    // QSpinBox clamps setValue to its range, so a click at either end changes nothing and emits no
    // time_changed.
    connect(_time_minus, &QPushButton::clicked, this, [this] { _time_spin->setValue(_time_spin->value() - 1); });
    connect(_time_plus, &QPushButton::clicked, this, [this] { _time_spin->setValue(_time_spin->value() + 1); });
    connect(_time_spin, &QSpinBox::valueChanged, this, &NavigationBar::time_changed);

    // Z.
    _z_label = nav_label(QStringLiteral("Z-Stack:"), label_name, this,
                         QStringLiteral("Navigate through Z-stack layers"));
    _z_minus = nav_button(MINUS_SIGN, arrow_name, this, QStringLiteral("Previous Z-slice"));
    _z_slider = new QSlider(Qt::Horizontal, this);
    _z_slider->setRange(0, 0);
    // The layout hands out hinted widths, and a widget item's hint is raised to the widget's
    // minimum, so this value takes effect as the slider's least width in a row.
    _z_slider->setMinimumWidth(120);  // stays usable when the bar is short of room
    _z_slider->setToolTip(QStringLiteral("Navigate through Z-stack (use mouse wheel or arrow keys)"));
    _z_plus = nav_button(QStringLiteral("+"), arrow_name, this, QStringLiteral("Next Z-slice"));
    _z_position_label = nav_label(QStringLiteral("0/0"), label_name, this, QString(), 40);
    connect(_z_minus, &QPushButton::clicked, this, &NavigationBar::_z_previous);
    connect(_z_plus, &QPushButton::clicked, this, &NavigationBar::_z_next);
    connect(_z_slider, &QSlider::valueChanged, this, &NavigationBar::z_changed);

    // Channel (shown one-based, reported zero-based).
    _channel_label = nav_label(QStringLiteral("Channel:"), label_name, this,
                               QStringLiteral("Select imaging channel"));
    _channel_minus = nav_button(MINUS_SIGN, arrow_name, this);
    _channel_spin = new QSpinBox(this);
    _channel_spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Moves the spin box from its initial 0 to 1. The signal is connected further down, so this
    // change is not reported as a channel change.
    _channel_spin->setRange(1, 1);
    _channel_spin->setToolTip(QStringLiteral("Select channel (C)"));
    _channel_plus = nav_button(QStringLiteral("+"), arrow_name, this);
    _channel_total_label = nav_label(QString(), label_name, this);
    connect(_channel_minus, &QPushButton::clicked, this,
            [this] { _channel_spin->setValue(_channel_spin->value() - 1); });
    connect(_channel_plus, &QPushButton::clicked, this,
            [this] { _channel_spin->setValue(_channel_spin->value() + 1); });
    connect(_channel_spin, &QSpinBox::valueChanged, this, [this](int value) { emit channel_changed(value - 1); });

    // Folder position.
    auto* separator = nav_label(QStringLiteral("|"), QStringLiteral("separator"), this);
    _prev_button = nav_button(QStringLiteral("Prev"), QStringLiteral("navButton"), this,
                              QStringLiteral("Previous image in folder (Up Arrow)"));
    _prev_button->setEnabled(false);
    _position_label = nav_label(QString(), QStringLiteral("positionLabel"), this, QString(), 100);
    _next_button = nav_button(QStringLiteral("Next"), QStringLiteral("navButton"), this,
                              QStringLiteral("Next image in folder (Down Arrow)"));
    _next_button->setEnabled(false);
    connect(_prev_button, &QPushButton::clicked, this, &NavigationBar::previous_image_requested);
    connect(_next_button, &QPushButton::clicked, this, &NavigationBar::next_image_requested);

    // Zoom and tools.
    auto* zoom_caption = nav_label(QStringLiteral("Zoom:"), label_name, this, QStringLiteral("Image zoom level"));
    _zoom_label = nav_label(QStringLiteral("100%"), QStringLiteral("zoomLabel"), this, QString(), 70);
    _zoom_out_button = nav_button(QStringLiteral("-"), zoom_name, this, QStringLiteral("Zoom out"));
    _zoom_out_button->setMaximumWidth(44);
    _zoom_in_button = nav_button(QStringLiteral("+"), zoom_name, this, QStringLiteral("Zoom in"));
    _zoom_in_button->setMaximumWidth(44);
    _fit_button = nav_button(QStringLiteral("Fit"), zoom_name, this);
    _measure_button = nav_button(QStringLiteral("Measure"), zoom_name, this,
                                 QStringLiteral("Measure distances on the image (M)"));
    _measure_button->setCheckable(true);
    _clear_measure_button = nav_button(QStringLiteral("Clear"), zoom_name, this,
                                       QStringLiteral("Clear the current measurement (Esc)"));
    _annotate_button = nav_button(QStringLiteral("Annotate"), zoom_name, this,
                                  QStringLiteral("Place numbered note markers on the image"));
    _annotate_button->setCheckable(true);
    _selections_button = nav_button(QStringLiteral("Selections"), zoom_name, this,
                                    QStringLiteral("Show or hide selection outlines on the slide"));
    _selections_button->setCheckable(true);
    _selections_button->setChecked(true);
    _selections_button->setMinimumWidth(112);
    _share_button = nav_button(QStringLiteral("Share"), zoom_name, this,
                               QStringLiteral("Create a compact share package for the current slice"));
    // The tools start disabled. set_image_tools_enabled later switches the zoom, fit and measuring
    // buttons as a set, while set_feature_tool switches a single button passed to it.
    for (QPushButton* button : {_zoom_out_button, _zoom_in_button, _fit_button, _measure_button,
                                _clear_measure_button, _annotate_button, _selections_button, _share_button}) {
        button->setEnabled(false);
    }
    connect(_zoom_out_button, &QPushButton::clicked, this, &NavigationBar::zoom_out_requested);
    connect(_zoom_in_button, &QPushButton::clicked, this, &NavigationBar::zoom_in_requested);
    connect(_fit_button, &QPushButton::clicked, this, &NavigationBar::fit_requested);
    // toggled also fires when code changes the checked state, so listeners hear of measuring being
    // switched off by the program as well as by a click.
    connect(_measure_button, &QPushButton::toggled, this, &NavigationBar::measure_toggled);
    connect(_clear_measure_button, &QPushButton::clicked, this, &NavigationBar::clear_measurement_requested);

    // These controls open the sets at which a group too wide for the bar is cut first, which keeps
    // a caption on the same row as its controls where the width allows it.
    for (QWidget* widget : std::initializer_list<QWidget*>{_z_label, _channel_label, _measure_button}) {
        widget->setProperty(BREAK_BEFORE, true);
    }
    // The order of the list is the order on screen. The element type is spelled out because it
    // cannot be deduced from pointers to different widget classes.
    for (QWidget* widget : std::initializer_list<QWidget*>{
             _time_label, _time_minus, _time_spin, _time_plus, _z_label, _z_minus, _z_slider, _z_plus,
             _z_position_label, _channel_label, _channel_minus, _channel_spin, _channel_plus,
             _channel_total_label}) {
        layout->addWidget(widget);
    }
    // Ends the plane controls' group. For an image with one time point, one slice and one channel
    // that group is empty, and the folder controls then start at the left margin.
    layout->addStretch();
    layout->addWidget(separator);
    layout->addWidget(_prev_button);
    layout->addWidget(_position_label);
    layout->addWidget(_next_button);
    layout->addStretch();
    for (QWidget* widget : std::initializer_list<QWidget*>{
             zoom_caption, _zoom_label, _zoom_out_button, _zoom_in_button, _fit_button, _measure_button,
             _clear_measure_button, _annotate_button, _selections_button, _share_button}) {
        layout->addWidget(widget);
    }
}

// The bar's thirty-odd controls join the styled window (and are polished and measured) the first
// time the bar is shown, with the first image: doing it while building the window was a good part
// of the start-up time, for a bar the welcome screen never shows.
void NavigationBar::attach_to(QScrollArea* area) {
    // Repeated calls with the same area are harmless. On the first one the scroll area takes
    // ownership of the bar, and setWidget deletes any widget the area held before.
    if (area->widget() == this) return;
    area->setWidget(this);
    _area = area;
    // Polishing applies the style's fonts and padding to the area and its children. It has to
    // precede _fit_area, which would otherwise compute the height from unstyled size hints.
    area->ensurePolished();
    _fit_area();
}

// The scroll area is as tall as the bar's rows at its width, plus its scroll bar when even one
// control per row does not fit.
void NavigationBar::_fit_area() {
    // Resize and layout events can arrive before attach_to has stored the area, or after the area
    // was given another widget; its height must not be touched then.
    if (_area == nullptr || _area->widget() != this) return;
    const int minimum = layout()->minimumSize().width();
    const bool needs_scroll_bar = minimum > _area->width();
    // Below the minimum the bar is measured at its minimum width, because it scrolls instead of
    // shrinking. If the widest control needs 120 px, the side margins make the minimum 148; an
    // area 140 px wide is then sized for the rows at 148 plus the scroll bar.
    const int height = layout()->totalHeightForWidth(std::max(minimum, _area->width())) +
                       (needs_scroll_bar ? _area->horizontalScrollBar()->sizeHint().height() : 0);
    // Setting the height can resize the bar and lead back here through resizeEvent, so an
    // unchanged height must end the cycle. The minimum is compared too, since the area may have
    // the right height by chance without being fixed to it.
    if (_area->height() != height || _area->minimumHeight() != height) _area->setFixedHeight(height);
}

void NavigationBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _fit_area();
}

// Rows can change without a resize, when a control is shown or hidden or its text needs more room.
// Qt announces that with a LayoutRequest, and the area's height has to follow.
bool NavigationBar::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) _fit_area();
    return handled;
}

void NavigationBar::show_dimensions(const Dimensions& dims) {
    // Time: ordinary changes, so the handler runs and ends on plane t = 0.
    const bool has_time = dims.t > 1;
    set_all_visible({_time_label, _time_minus, _time_spin, _time_plus}, has_time);
    if (has_time) {
        // Lowering the maximum clamps the current value and can emit a change of its own: going
        // from index 30 to an image with 12 time points reports 11 and then 0. If the value is
        // already 0, no time_changed is emitted, so a caller cannot rely on the signal to load the
        // first plane.
        _time_spin->setMaximum(static_cast<int>(dims.t - 1));
        _time_spin->setSuffix(QStringLiteral(" / %1").arg(dims.t));
        _time_spin->setValue(0);
    }

    const bool has_z = dims.z > 1;
    set_all_visible({_z_label, _z_minus, _z_slider, _z_plus, _z_position_label}, has_z);
    if (has_z) {
        // As with time, a position beyond the new end is first clamped, so z_changed may report
        // the last slice before it reports 0.
        _z_slider->setMaximum(static_cast<int>(dims.z - 1));
        _z_slider->setValue(0);
        _update_z_label();
    }

    const bool has_channels = dims.c > 1;
    set_all_visible({_channel_label, _channel_minus, _channel_spin, _channel_plus, _channel_total_label}, has_channels);
    if (has_channels) {
        // Unlike time and Z, the reset to the first channel is silent: no channel_changed goes
        // out, and the caller has to use channel 0 on its own account.
        const QSignalBlocker block(_channel_spin);
        _channel_spin->setMaximum(static_cast<int>(dims.c));
        _channel_spin->setValue(1);
        _channel_total_label->setText(QStringLiteral("/ %1").arg(dims.c));
    }
}

// The enabled state is set before show_not_built runs, so that call receives a button already
// disabled. Passing true later enables the button and does nothing else.
void NavigationBar::set_feature_tool(QPushButton* button, bool built) {
    button->setEnabled(built);
    if (!built) features::show_not_built(button);
}

// Annotate, Selections and Share are left as they are. Disabling Measure does not uncheck it, so
// no measure_toggled is emitted here.
void NavigationBar::set_image_tools_enabled(bool enabled) {
    for (QPushButton* button : {_zoom_in_button, _zoom_out_button, _fit_button, _measure_button, _clear_measure_button}) {
        button->setEnabled(enabled);
    }
}

void NavigationBar::set_folder_position(bool can_go_previous, bool can_go_next, const QString& position_text) {
    _prev_button->setEnabled(can_go_previous);
    _next_button->setEnabled(can_go_next);
    _position_label->setText(position_text);
}

// The second percent sign is not followed by a digit, so arg() leaves it in place: 150 becomes
// "150%".
void NavigationBar::set_zoom_percent(int percent) { _zoom_label->setText(QStringLiteral("%1%").arg(percent)); }

// Stepping goes through the slider's value, so a button click reaches listeners as the same
// z_changed that dragging produces.
void NavigationBar::_z_previous() {
    if (_z_slider->value() > 0) _z_slider->setValue(_z_slider->value() - 1);
}

void NavigationBar::_z_next() {
    if (_z_slider->value() < _z_slider->maximum()) _z_slider->setValue(_z_slider->value() + 1);
}

void NavigationBar::_update_z_label() {
    // Both numbers are shifted to one-based: value 4 on a slider running from 0 to 11 reads
    // "5/12".
    _z_position_label->setText(QStringLiteral("%1/%2").arg(_z_slider->value() + 1).arg(_z_slider->maximum() + 1));
}

}  // namespace lumenfield
