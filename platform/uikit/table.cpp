// Scroll views, table views, cells and index paths, and their messages.
#include "uikit/table.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "uikit/UIKit.h"
#include "uikit/animation.h"
#include "uikit/shapes.h"
#include "uikit/touch.h"

namespace ui {
namespace {

// Sizes are in points. Each row gets the same height whatever its cell holds, so a section of 3
// rows takes 3 × 44 = 132 points.
constexpr double kRowHeight = 44;
constexpr double kSectionGap = 35;
// Used in place of kSectionGap, not added to it: the 20 extra points make room for the title that
// layoutRows puts above the first row.
constexpr double kTitledSectionGap = 55;
constexpr double kIcon = 29;
constexpr double kInset = 16;
constexpr int64_t kMostRows = 10000;  // a data source's counts are bounded so a bad one cannot exhaust memory

id colourOf(cg::RGBA rgba) {
  return objc::make<Color>(rgba);
}

// Data source and delegate methods are optional, so they are asked for here before a message is
// sent. A null receiver answers nothing, which lets callers pass a delegate or data source that
// was never set.
bool answers(const id& receiver, objc::SEL sel) {
  return receiver && objc::class_respondsToSelector(receiver->isa(), sel);
}

// The accessory's picture: a grey chevron pointing right (8 × 13 points) or a checkmark (14 × 11) in `tint`;
// the chevron is drawn once.
id accessoryPicture(int64_t type, cg::RGBA tint) {
  using namespace shapes;
  // The cached chevron is only good for the scale it was drawn at, so a change of the main
  // screen's scale draws it afresh. A checkmark depends on its tint as well and is not cached
  // here; the cell keeps its own picture instead.
  double scale = Screen::main()->scale();
  static id chevron;
  static double chevronScale = 0;
  // Any type other than the checkmark gets the chevron, and `tint` plays no part in it.
  if (type != UITableViewCellAccessoryCheckmark && chevron && chevronScale == scale) return chevron;
  if (type == UITableViewCellAccessoryCheckmark)
    return picture({14, 11}, scale, [tint](cg::Bitmap& b, double s) {
      // The strokes are laid out in points and multiplied by the scale to reach bitmap pixels: at
      // scale 2 the point (5, 9.5) becomes pixel (10, 19). Both strokes meet there, and `either`
      // joins them into one shape.
      fill(b, tint,
           either(segment(1.5 * s, 6 * s, 5 * s, 9.5 * s, 2 * s),
                  segment(5 * s, 9.5 * s, 12.5 * s, 1.5 * s, 2 * s)));
    });
  chevron = picture({8, 13}, scale, [](cg::Bitmap& b, double s) {
    cg::RGBA grey{0.78, 0.78, 0.8, 1};
    fill(b, grey,
         either(segment(1.5 * s, 1.5 * s, 6.5 * s, 6.5 * s, 2 * s),
                segment(6.5 * s, 6.5 * s, 1.5 * s, 11.5 * s, 2 * s)));
  });
  chevronScale = scale;
  return chevron;
}

}  // namespace

// Paths are made anew for each message, so two of them are equal by section and row, not by
// identity. An object of another class compares unequal, since the cast gives null.
bool IndexPath::isEqual(const Object& other) const {
  auto* p = dynamic_cast<const IndexPath*>(&other);
  return p && p->section_ == section_ && p->row_ == row_;
}

// ---- Scroll views
// --------------------------------------------------------------------------------------------

ScrollView::ScrollView() : content_(objc::make<View>()) {
  // The content view is usually larger than the scroll view and slides under it, so whatever lies
  // outside the bounds has to be clipped away.
  setClipsToBounds(true);
  addSubview(content_);
}

// Dragging, springing back and gliding all move the content through here, so the delegate hears of
// each change. The content is placed before the message goes out, so a listener sees the new
// position, and an unchanged offset sends nothing. The offset isn't clamped: a drag past an end
// relies on that.
void ScrollView::setContentOffset(CGPoint offset) {
  if (offset == offset_) return;
  offset_ = offset;
  placeContent();
  id listener = delegate();
  if (answers(listener, msg::scrollViewDidScroll.sel())) msg::scrollViewDidScroll(listener, id(this));
}

// Content shorter than the view gives 0 rather than a negative offset: 300 points of content in a
// 480-point view can't scroll, while 1000 points can scroll by 520.
double ScrollView::maximumOffset() const {
  return std::max(0.0, contentSize_.height - bounds().size.height);
}

namespace {

// A finger must move this many points before a touch counts as a drag; a touch that ends sooner is
// a tap.
constexpr double kDragStart = 10;
constexpr double kSpringBack = 0.4;
constexpr double kGlideTime = 0.5;  // the time in which a glide's speed falls by e
constexpr double kSlowest = 10;     // points a second: slower than this a glide stops

// An overshoot past an end as it shows.
double rubberBand(double overshoot, double height) {
  if (height <= 0) return 0;
  // The further the pull, the less it shows, and the result never reaches `height`. In a 480-point
  // view an overshoot of 100 shows as about 49 points, and one of 200 as about 90.
  return (1 - 1 / (overshoot * 0.55 / height + 1)) * height;
}

// Runs `block` at frame `frame` after `start` on the main queue's clock.
void atFrame(double start, int frame, std::function<void()> block) {
  // The due time is counted from the start of the motion, not from the previous frame, so late
  // callbacks don't add up and slow the motion down. A frame already overdue gets a delay of 0.
  double due = start + double(frame) / touches::kFramesPerSecond;
  int64_t ns = std::max<int64_t>(0, int64_t(std::llround((due - dispatch::main::now()) * 1e9)));
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, ns), dispatch_get_main_queue(), std::move(block));
}

}  // namespace

void ScrollView::touchesBegan(const id& touches, const id&) {
  Ref<Touch> touch = firstTouch(touches);
  if (!touch) return;
  // Each motion carries the number it was started with, and springBack and glide give up when it
  // differs from motion_. Raising it here thus disarms a frame that is already queued.
  ++motion_;  // a finger stops the content where it is
  settling_ = false;
  tracking_ = true;
  dragging_ = false;
  heldAt_ = touch->location().y;
  // Moves are measured from this offset and from where the finger landed, not from the previous
  // move, so rounding or skipped events can't build up an error.
  heldOffset_ = offset_.y;
}

void ScrollView::touchesMoved(const id& touches, const id&) {
  Ref<Touch> touch = firstTouch(touches);
  if (!touch || !tracking_) return;
  // A finger moving up raises the offset: from y = 300 to y = 260 is +40, and the content moves up
  // by 40 points with it.
  double moved = heldAt_ - touch->location().y;
  // The threshold holds only until the drag has begun; after that, small distances count too, so
  // the finger can bring the content back to where it started.
  if (!dragging_ && std::abs(moved) < kDragStart) return;
  dragging_ = true;
  double raw = heldOffset_ + moved, top = 0, bottom = maximumOffset(), height = bounds().size.height;
  double shown = raw < top      ? top - rubberBand(top - raw, height)
                 : raw > bottom ? bottom + rubberBand(raw - bottom, height)
                                : raw;
  setContentOffset(CGPoint{offset_.x, shown});
}

void ScrollView::touchesEnded(const id& touches, const id&) {
  Ref<Touch> touch = firstTouch(touches);
  // The flag is cleared as it is read, so one touch is finished once only, and an end without a
  // tracked beginning does nothing.
  if (!touch || !std::exchange(tracking_, false)) return;
  if (!std::exchange(dragging_, false)) return tapped(*touch);
  // The sign is turned because the offset grows as the finger moves up the screen, where y falls.
  letGo(-touch->velocity().y);
}

// A cancelled touch never becomes a tap. A drag is let go at speed 0, so content pulled past an
// end still springs back, and content between the ends stops on glide's first step.
void ScrollView::touchesCancelled(const id&, const id&) {
  if (!std::exchange(tracking_, false)) return;
  if (std::exchange(dragging_, false)) letGo(0);
}

// Starts a new motion with its own number and clock. Past either end the speed is dropped and the
// content springs back to that end; otherwise it glides. Frames count from 1, since frame 0 is the
// position at which the finger left.
void ScrollView::letGo(double velocity) {
  int motion = ++motion_;
  motionStart_ = dispatch::main::now();
  double y = offset_.y, bottom = maximumOffset();
  settling_ = true;
  if (y < 0) return springBack(y, 0, 1, motion);
  if (y > bottom) return springBack(y, bottom, 1, motion);
  glide(velocity, 1, motion);
}

void ScrollView::springBack(double from, double to, int frame, int motion) {
  if (motion != motion_) return;
  // The share of the spring's 0.4 seconds that has passed by this frame: 0.1 seconds in, t is
  // 0.25. The position is worked out from `from` and t alone, so it doesn't depend on the step
  // before.
  double t = double(frame) / touches::kFramesPerSecond / kSpringBack;
  if (t >= 1) {
    settling_ = false;
    // The last step sets the end itself, not an eased value, so no fraction of a point is left
    // over.
    return setContentOffset(CGPoint{offset_.x, to});
  }
  setContentOffset(CGPoint{offset_.x, from + (to - from) * animation::easeOut(t)});
  // The queued block holds the view weakly, so a running motion doesn't keep a discarded view
  // alive; the chain ends when the lock fails.
  objc::Weak<ScrollView> self{Ref<ScrollView>(this)};
  atFrame(motionStart_, frame + 1, [self, from, to, frame, motion] {
    if (auto view = self.lock()) view->springBack(from, to, frame + 1, motion);
  });
}

// Unlike springBack, each step builds on the one before: it slows the speed, then moves by it. Let
// go at 1000 points a second, the content slows to 10 after about 2.3 seconds, having moved nearly
// 500 points if no end comes first.
void ScrollView::glide(double velocity, int frame, int motion) {
  if (motion != motion_) return;
  const double step = 1.0 / touches::kFramesPerSecond;
  velocity *= std::exp(-step / kGlideTime);
  // The end is read again for each frame, so a glide respects content that grows or shrinks while
  // it runs.
  double y = offset_.y + velocity * step, bottom = maximumOffset();
  bool stops = std::abs(velocity) < kSlowest || y <= 0 || y >= bottom;
  // The clamp stops the glide exactly at an end, without overshooting. Content that fits the view
  // has both ends at 0 and stops there at once.
  setContentOffset(CGPoint{offset_.x, std::clamp(y, 0.0, bottom)});
  if (stops) {
    settling_ = false;
    return;
  }
  objc::Weak<ScrollView> self{Ref<ScrollView>(this)};
  atFrame(motionStart_, frame + 1, [self, velocity, frame, motion] {
    if (auto view = self.lock()) view->glide(velocity, frame + 1, motion);
  });
}

void ScrollView::setContentSize(CGSize size) {
  contentSize_ = size;
  placeContent();
}

// Scrolling is done by moving the content view: an offset of 50 puts its top 50 points above the
// view's. It is made at least as large as the view, so short content still has a container filling
// the bounds.
void ScrollView::placeContent() {
  CGSize shown = bounds().size;
  content_->setFrame(CGRectMake(-offset_.x, -offset_.y, std::max(shown.width, contentSize_.width),
                                std::max(shown.height, contentSize_.height)));
}

// ---- Cells
// ---------------------------------------------------------------------------------------------------

TableViewCell::TableViewCell()
    : textLabel_(objc::make<Label>()),
      detailTextLabel_(objc::make<Label>()),
      imageView_(objc::make<ImageView>()),
      accessoryView_(objc::make<ImageView>()),
      separator_(objc::make<View>()) {
  setBackgroundColor(colourOf({1, 1, 1, 1}));
  detailTextLabel_->setTextAlignment(2);
  detailTextLabel_->setTextColor(colourOf({0.56, 0.56, 0.58, 1}));
  accessoryView_->setHidden(true);
  imageView_->setContentMode(static_cast<int64_t>(ContentMode::ScaleAspectFit));
  addSubview(imageView_);
  addSubview(textLabel_);
  addSubview(detailTextLabel_);
  addSubview(accessoryView_);
  // Added last, the separator is drawn over the other subviews where they overlap.
  addSubview(separator_);
}

// Only records the type; layoutSubviews draws the picture and makes room for it on the next
// layout.
void TableViewCell::setAccessoryType(int64_t type) {
  accessory_ = type;
  setNeedsLayout();
}

// Places everything from the cell's current size and contents. In a 320-point row with an icon and
// an accessory, the text starts at 16 + 29 + 15 = 60 and ends at 320 - 16 - 24 = 280. With detail
// text it ends at 160 instead, and the detail takes the 120 points from 160 to 280.
void TableViewCell::layoutSubviews() {
  View::layoutSubviews();
  CGSize size = bounds().size;
  double accessory = accessory_ ? 24 : 0;
  bool icon = imageView_->image() != nullptr;
  imageView_->setHidden(!icon);
  imageView_->setFrame(CGRectMake(kInset, (size.height - kIcon) / 2, kIcon, kIcon));
  double textLeft = icon ? kInset + kIcon + 15 : kInset;
  // The text takes the row up to the detail text, or up to the accessory when there is none.
  double textRight = detailTextLabel_->hasText() ? size.width / 2 : size.width - kInset - accessory;
  textLabel_->setFrame(CGRectMake(textLeft, 0, std::max(0.0, textRight - textLeft), size.height));
  detailTextLabel_->setFrame(
      CGRectMake(size.width / 2, 0, std::max(0.0, size.width / 2 - kInset - accessory), size.height));
  accessoryView_->setHidden(accessory_ == 0);
  // A checkmark in the tint colour, a disclosure indicator in grey; drawn again only when they change.
  id tint = tintColor();
  if (accessory_ && (accessory_ != drawnAccessory_ || !(tint == drawnTint_))) {
    auto colour = objc::cast<Color>(tint);
    accessoryView_->setImage(
        objc::cast<Image>(accessoryPicture(accessory_, colour ? colour->rgba() : cg::RGBA{0, 0.48, 1, 1})));
    drawnAccessory_ = accessory_;
    drawnTint_ = tint;
  }
  // Without a picture the accessory view is hidden, so the chevron's size merely gives the frame a
  // valid value.
  CGSize mark = accessoryView_->image() ? accessoryView_->image()->size() : CGSize{8, 13};
  accessoryView_->setFrame(
      CGRectMake(size.width - kInset - mark.width, (size.height - mark.height) / 2, mark.width, mark.height));
  // The line starts level with the text, not the icon, and runs to the row's right edge.
  separator_->setFrame(CGRectMake(textLeft, size.height - 0.5, std::max(0.0, size.width - textLeft), 0.5));
}

// ---- Table views
// ---------------------------------------------------------------------------------------------

TableView::TableView() {
  setBackgroundColor(colourOf({0.94, 0.94, 0.96, 1}));
}

void TableView::setTableHeaderView(const Ref<View>& view) {
  if (view == header_) return;
  // The old header is removed only while it is still in this table; if it has since been given
  // another superview, it is left there.
  if (header_ && header_->superview() == contentView().get()) msg::removeFromSuperview(id(header_));
  header_ = view;
  if (header_) {
    msg::addSubview(id(contentView()), id(header_));
    // The header keeps its own height and takes the table's width. Before the table has a width
    // this is skipped, and layoutRows sets the frame later.
    CGRect frame = header_->frame();
    if (bounds().size.width > 0)
      msg::setFrame(id(header_), CGRectMake(0, 0, bounds().size.width, frame.size.height));
  }
  setNeedsLayout();
}

// The colour reaches the cells at the next layout, where layoutRows hands it to each separator;
// null brings back the default grey.
void TableView::setSeparatorColor(const id& colour) {
  separatorColor_ = colour;
  setNeedsLayout();
}

// Answers from the cells already loaded, without asking the data source, so the count changes only
// with reloadData. A section out of range has 0 rows.
int64_t TableView::numberOfRowsInSection(int64_t section) const {
  return section >= 0 && section < numberOfSections() ? static_cast<int64_t>(cells_[section].size()) : 0;
}

Ref<TableViewCell> TableView::cellAt(int64_t section, int64_t row) const {
  // A bad section is caught here too: it counts 0 rows, so no row index passes and cells_ is not
  // touched.
  if (row < 0 || row >= numberOfRowsInSection(section)) return nullptr;
  return cells_[section][row];
}

// Throws away the cells and titles, asks the data source for all of them again and lays them out.
// Cells are made for every row at once, not just those in view. Without a data source the table
// ends up empty apart from its header view.
void TableView::reloadData() {
  // The data source is called in the middle of loading and may message the table in turn. A reload
  // asked for then is ignored, since it would clear the vectors being filled.
  if (loading_) return;
  loading_ = true;
  for (const auto& section : cells_)
    for (const auto& cell : section)
      if (cell->superview() == contentView().get()) msg::removeFromSuperview(id(cell));
  for (const auto* titles : {&headers_, &footers_})
    for (const auto& title : *titles)
      if (title && title->superview() == contentView().get()) msg::removeFromSuperview(id(title));
  cells_.clear();
  headers_.clear();
  footers_.clear();
  id source = dataSource();
  id self(this);
  int64_t sections = 0;
  if (source)
    sections = answers(source, msg::numberOfSectionsInTableView.sel())
                   ? msg::numberOfSectionsInTableView(source, self)
                   : 1;
  // A negative count becomes 0, so the loop below simply doesn't run.
  sections = std::clamp<int64_t>(sections, 0, kMostRows);
  for (int64_t s = 0; s < sections; ++s) {
    int64_t rows = answers(source, msg::tableView_numberOfRowsInSection.sel())
                       ? msg::tableView_numberOfRowsInSection(source, self, s)
                       : 0;
    rows = std::clamp<int64_t>(rows, 0, kMostRows);
    std::vector<Ref<TableViewCell>> loaded;
    for (int64_t r = 0; r < rows; ++r) {
      id made;
      if (answers(source, msg::tableView_cellForRowAtIndexPath.sel()))
        made = msg::tableView_cellForRowAtIndexPath(source, self, objc::make<IndexPath>(s, r));
      // A row without a cell shows an empty one.
      auto cell = objc::cast<TableViewCell>(made);
      if (!cell) cell = objc::make<TableViewCell>();
      // Sent as a message rather than called directly, so that an Objective-C override of the
      // method is the one that runs.
      msg::addSubview(id(contentView()), id(cell));
      loaded.push_back(cell);
    }
    cells_.push_back(std::move(loaded));
    Ref<Label> header;
    id title = answers(source, msg::tableView_titleForHeaderInSection.sel())
                   ? msg::tableView_titleForHeaderInSection(source, self, s)
                   : id();
    if (auto text = fnd::text(title); text && !text->empty()) {
      std::string upper = *text;
      // The cast matters: std::toupper is undefined for negative values, which the bytes of
      // non-ASCII UTF-8 text are where char is signed.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      header = objc::make<Label>();
      header->setText(fnd::string(upper));
      header->setFont(objc::make<Font>(13.0, 0.0));
      header->setTextColor(colourOf({0.43, 0.43, 0.45, 1}));
      msg::addSubview(id(contentView()), id(header));
    }
    // An untitled section still pushes a null label, which keeps headers_ and footers_ in step
    // with cells_ by section index.
    headers_.push_back(header);
    Ref<Label> footer;
    id note = answers(source, msg::tableView_titleForFooterInSection.sel())
                  ? msg::tableView_titleForFooterInSection(source, self, s)
                  : id();
    if (auto text = fnd::text(note); text && !text->empty()) {
      footer = objc::make<Label>();
      footer->setText(note);
      footer->setFont(objc::make<Font>(13.0, 0.0));
      footer->setTextColor(colourOf({0.43, 0.43, 0.45, 1}));
      footer->setNumberOfLines(0);
      msg::addSubview(id(contentView()), id(footer));
    }
    footers_.push_back(footer);
  }
  // Set before the layout, so that later calls of layoutSubviews place the loaded rows instead of
  // loading them again.
  loaded_ = true;
  loading_ = false;
  layoutRows();
}

// Runs down the table with `y` as the top of whatever comes next. In style 1, a titled first
// section of 3 rows without a table header starts at y = 55, with rows at 55, 99 and 143. A
// 16-point footer then sits at 194, y becomes 210, and the content is 245 points high.
void TableView::layoutRows() {
  double width = bounds().size.width, y = 0;
  if (header_) {
    CGRect frame = header_->frame();
    msg::setFrame(id(header_), CGRectMake(0, 0, width, frame.size.height));
    y = frame.size.height;
  }
  id separator = separatorColor_ ? separatorColor_ : colourOf({0.78, 0.78, 0.8, 1});
  for (size_t s = 0; s < cells_.size(); ++s) {
    const auto& section = cells_[s];
    // The size check matters during a reload: cells_ gets a section before the data source is
    // asked for its titles, and a layout at that moment finds no label yet.
    const Ref<Label>& header = s < headers_.size() ? headers_[s] : Ref<Label>();
    if (style_ == 1) y += header ? kTitledSectionGap : kSectionGap;
    // Puts the 18-point title so that it ends 7 points above the first row: for rows starting at
    // 55 it spans 30 to 48.
    if (header) header->setFrame(CGRectMake(kInset, y - 7 - 18, std::max(0.0, width - 2 * kInset), 18));
    for (const auto& cell : section) {
      msg::setFrame(id(cell), CGRectMake(0, y, width, kRowHeight));
      cell->separator()->setBackgroundColor(separator);
      y += kRowHeight;
    }
    if (const Ref<Label>& footer = s < footers_.size() ? footers_[s] : Ref<Label>()) {
      double across = std::max(0.0, width - 2 * kInset);
      // The footer wraps to the width between the insets, so its height depends on the table's
      // width and is measured at each layout, rounded up to whole points.
      double tall = std::ceil(footer->sizeThatFits(CGSizeMake(across, 0)).height);
      footer->setFrame(CGRectMake(kInset, y + 7, across, tall));
      y += 7 + tall;
    }
  }
  // Besides setting the scroll range, this places the content view again, which fits it to new
  // bounds after a resize.
  setContentSize(CGSizeMake(width, y + (style_ == 1 ? kSectionGap : 0)));
}

void TableView::selectRow(int64_t section, int64_t row) {
  // A path without a loaded cell is ignored, so the delegate hears only of rows that exist.
  if (!cellAt(section, row)) return;
  id listener = delegate();
  if (answers(listener, msg::tableView_didSelectRowAtIndexPath.sel()))
    msg::tableView_didSelectRowAtIndexPath(listener, id(this), objc::make<IndexPath>(section, row));
}

// Reached from touchesEnded when the finger never moved far enough to drag. The touch is converted
// into each cell's own coordinates in turn and the first cell containing it is selected; a tap on
// a title or in a gap selects nothing.
void TableView::tapped(const Touch& touch) {
  for (size_t s = 0; s < cells_.size(); ++s)
    for (size_t r = 0; r < cells_[s].size(); ++r)
      if (cells_[s][r]->pointInside(convertFromScreen(*cells_[s][r], touch.location()), nullptr))
        return selectRow(int64_t(s), int64_t(r));
}

// The first layout loads the data, so a table shows its rows without an explicit reloadData. Later
// ones only place what is loaded, which keeps resizing from asking the data source again.
void TableView::layoutSubviews() {
  View::layoutSubviews();
  if (!loaded_)
    reloadData();
  else
    layoutRows();
}

// ---- Messages
// ------------------------------------------------------------------------------------------------

namespace {

using objc::as;

id indexPathForRow(id, objc::SEL, int64_t row, int64_t section) {
  // The message names the row first, while IndexPath takes the section first.
  return objc::make<IndexPath>(section, row);
}

id tableInitWithFrameStyle(id self, objc::SEL, CGRect frame, int64_t style) {
  as<TableView>(self)->setStyle(style);
  as<TableView>(self)->setFrame(frame);
  return self;
}
// Gives null for an argument that isn't an index path as well as for a path outside the loaded
// rows.
id cellForRowAtIndexPath(id self, objc::SEL, id indexPath) {
  auto path = objc::cast<IndexPath>(indexPath);
  return path ? as<TableView>(self)->cellAt(path->section(), path->row()) : nullptr;
}
// The reuse identifier is accepted but ignored.
id cellInitWithStyle(id self, objc::SEL, int64_t style, id) {
  as<TableViewCell>(self)->setStyle(style);
  return self;
}

}  // namespace

void registerTableClasses() {
  using objc::ClassBuilder;
  // indexPathForRow is registered on the class itself because it makes the object; row and section
  // go to instances.
  ClassBuilder<IndexPath>("NSIndexPath", objc::NSObjectClass())
      .classImp(msg::indexPathForRow_inSection, &indexPathForRow)
      .method<&IndexPath::row>(msg::row)
      .method<&IndexPath::section>(msg::section);

  // Kept in a variable because UITableView names it as its superclass below. The table thereby
  // inherits the touch and offset messages, and adds only its own.
  ClassBuilder<ScrollView> scroll("UIScrollView", UIView);
  scroll.method<&ScrollView::contentOffset>(msg::contentOffset)
      .method<&ScrollView::setContentOffset>(msg::setContentOffset)
      .method<&ScrollView::contentSize>(msg::contentSize)
      .method<&ScrollView::delegate>(msg::delegate)
      .method<&ScrollView::setDelegate>(msg::setDelegate)
      .method<&ScrollView::touchesBegan>(msg::touchesBegan_withEvent)
      .method<&ScrollView::touchesMoved>(msg::touchesMoved_withEvent)
      .method<&ScrollView::touchesEnded>(msg::touchesEnded_withEvent)
      .method<&ScrollView::touchesCancelled>(msg::touchesCancelled_withEvent);

  ClassBuilder<TableView>("UITableView", scroll)
      .imp(msg::initWithFrame_style, &tableInitWithFrameStyle)
      .method<&TableView::dataSource>(msg::dataSource)
      .method<&TableView::setDataSource>(msg::setDataSource)
      .method<&TableView::tableHeaderView>(msg::tableHeaderView)
      .method<&TableView::setTableHeaderView>(msg::setTableHeaderView)
      .method<&TableView::separatorColor>(msg::separatorColor)
      .method<&TableView::setSeparatorColor>(msg::setSeparatorColor)
      .method<&TableView::reloadData>(msg::reloadData)
      .method<&TableView::numberOfSections>(msg::numberOfSections)
      .method<&TableView::numberOfRowsInSection>(msg::numberOfRowsInSection)
      .imp(msg::cellForRowAtIndexPath, &cellForRowAtIndexPath)
      .method<&TableView::layoutSubviews>(msg::layoutSubviews);

  ClassBuilder<TableViewCell>("UITableViewCell", UIView)
      .imp(msg::initWithStyle_reuseIdentifier, &cellInitWithStyle)
      .method<&TableViewCell::textLabel>(msg::textLabel)
      .method<&TableViewCell::detailTextLabel>(msg::detailTextLabel)
      .method<&TableViewCell::imageView>(msg::imageView)
      .method<&TableViewCell::accessoryType>(msg::accessoryType)
      .method<&TableViewCell::setAccessoryType>(msg::setAccessoryType)
      .method<&TableViewCell::layoutSubviews>(msg::layoutSubviews);
}

}  // namespace ui
