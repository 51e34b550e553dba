// Scroll views, table views, table cells and index paths.
//
// A scroll view shows its content through its bounds: the content view holds what scrolls and lies at minus
// the content offset, and the scroll view clips to its bounds. Setting the content offset moves the content
// and, when the offset changes, tells the delegate `scrollViewDidScroll:` (a message, so the delegate's own
// method runs); an offset is taken as given, with no clamping, as a programmatic scroll is on the platform.
// Negative offsets are the list pulled down beyond its top.
//
// A finger that drags the content (10 points or more from where it touched) scrolls it: the offset follows
// the finger vertically, rubber-banding past the ends (an overshoot x past an end shows as
// (1 − 1 / (0.55 x / h + 1)) h, h the bounds' height; the ends are 0 and the content's height less the
// bounds', or 0 for content shorter than the bounds). When the finger lifts, content past an end springs
// back to it over 0.4 s (ease out); content within them glides on at the finger's speed, slowing as the
// platform's scroll views do (the speed falls by e every 0.5 s), until it stops or meets an end. All of it on
// the main queue's clock at 60 steps a second; a new touch stops it where it is. A touch that lifts without
// dragging is a tap: a table view selects the row under it.
//
// A table view is a scroll view whose content is a header view (`tableHeaderView`) followed by sections of
// rows. It loads its cells from its data source at its first layout and on each `reloadData`: it asks
// `numberOfSectionsInTableView:` (1 when not answered), `tableView:numberOfRowsInSection:` and
// `tableView:cellForRowAtIndexPath:` for every row, and keeps the cells until the next load (no reuse: the
// lists shown here are short). The header spans the table's width and keeps its height; rows are 44 points
// high, with a 35-point gap before each section of a grouped table (55 points when the data source gives the
// section a title with `tableView:titleForHeaderInSection:`, shown in grey capitals at the foot of the gap;
// a footer title from `tableView:titleForFooterInSection:` shows under the section's last row in grey, 13
// points, wrapped to the table's width less the insets, before the next gap)
// and a separator under each row in the table's separator colour. A cell shows its image (`imageView`, 29
// points, for the icons of a list of apps) at the left before its text, its detail text at the right, and
// its accessory: a grey chevron for the disclosure indicator, a checkmark in its tint colour. Selecting a row
// tells the delegate `tableView:didSelectRowAtIndexPath:`. The data source and the delegate are held weakly,
// as on the platform; optional messages they do not answer are not sent.
//
// Main thread only, like the views.
#pragma once

#include <vector>

#include "objc/object.h"
#include "uikit/label.h"
#include "uikit/views.h"

namespace ui {

class Touch;

class IndexPath : public objc::Object {
 public:
  IndexPath() = default;
  IndexPath(int64_t section, int64_t row) : section_(section), row_(row) {}
  int64_t section() const { return section_; }
  int64_t row() const { return row_; }
  bool isEqual(const Object& other) const override;
  size_t hash() const override { return std::hash<int64_t>()(section_ * 1000003 + row_); }

 private:
  int64_t section_ = 0, row_ = 0;
};

class ScrollView : public View {
 public:
  ScrollView();
  CGPoint contentOffset() const { return offset_; }
  void setContentOffset(CGPoint offset);
  CGSize contentSize() const { return contentSize_; }
  id delegate() const { return delegate_.lock(); }
  void setDelegate(const id& delegate) { delegate_ = objc::Weak<objc::Object>(delegate); }
  // The view that holds the scrolled content.
  const Ref<View>& contentView() const { return content_; }
  // The largest offset the content settles at: its height less the bounds', at least 0.
  double maximumOffset() const;
  bool isDragging() const { return dragging_; }
  // Whether the content is moving on its own after a drag.
  bool isSettling() const { return settling_; }

  void touchesBegan(const id& touches, const id& event);
  void touchesMoved(const id& touches, const id& event);
  void touchesEnded(const id& touches, const id& event);
  void touchesCancelled(const id& touches, const id& event);

 protected:
  void setContentSize(CGSize size);
  // A touch that lifted without dragging.
  virtual void tapped(const Touch&) {}

 private:
  void placeContent();
  // The content let go of at `velocity` (points a second, along the offset): it settles.
  void letGo(double velocity);
  void springBack(double from, double to, int frame, int motion);
  void glide(double velocity, int frame, int motion);
  bool tracking_ = false, dragging_ = false, settling_ = false;
  double heldAt_ = 0, heldOffset_ = 0;  // where the finger touched, and the offset then
  double motionStart_ = 0;
  int motion_ = 0;  // the settling under way; a new one or a touch stops the older
  CGPoint offset_{};
  CGSize contentSize_{};
  objc::Weak<objc::Object> delegate_;
  Ref<View> content_;
};

class TableViewCell : public View {
 public:
  TableViewCell();
  int64_t style() const { return style_; }
  void setStyle(int64_t style) { style_ = style; }
  Ref<Label> textLabel() const { return textLabel_; }
  Ref<Label> detailTextLabel() const { return detailTextLabel_; }
  Ref<ImageView> imageView() const { return imageView_; }
  int64_t accessoryType() const { return accessory_; }
  void setAccessoryType(int64_t type);
  // The line under the cell, coloured by its table.
  const Ref<View>& separator() const { return separator_; }

  void layoutSubviews();

 private:
  int64_t style_ = 0;
  int64_t accessory_ = 0;
  Ref<Label> textLabel_, detailTextLabel_;
  Ref<ImageView> imageView_, accessoryView_;
  Ref<View> separator_;
  int64_t drawnAccessory_ = -1;
  id drawnTint_;
};

class TableView : public ScrollView {
 public:
  TableView();
  int64_t style() const { return style_; }
  void setStyle(int64_t style) { style_ = style; }
  id dataSource() const { return dataSource_.lock(); }
  void setDataSource(const id& source) { dataSource_ = objc::Weak<objc::Object>(source); }
  Ref<View> tableHeaderView() const { return header_; }
  // Installs `view` as the header; installing the view that is already the header changes nothing.
  void setTableHeaderView(const Ref<View>& view);
  id separatorColor() const { return separatorColor_; }
  void setSeparatorColor(const id& colour);

  void reloadData();
  bool hasLoaded() const { return loaded_; }
  int64_t numberOfSections() const { return static_cast<int64_t>(cells_.size()); }
  int64_t numberOfRowsInSection(int64_t section) const;
  // The loaded cell of that row, or null.
  Ref<TableViewCell> cellAt(int64_t section, int64_t row) const;
  // A user's tap on that row: the delegate hears `tableView:didSelectRowAtIndexPath:` (nothing for a row
  // that is not there).
  void selectRow(int64_t section, int64_t row);

  void layoutSubviews();

 protected:
  void tapped(const Touch& touch) override;

 private:
  void layoutRows();
  int64_t style_ = 0;
  objc::Weak<objc::Object> dataSource_;
  Ref<View> header_;
  id separatorColor_;
  std::vector<std::vector<Ref<TableViewCell>>> cells_;
  std::vector<Ref<Label>> headers_, footers_;  // a section's titles, or null
  bool loaded_ = false;
  bool loading_ = false;
};

}  // namespace ui
