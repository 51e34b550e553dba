// Scroll views, table views, table cells and index paths.
//
// A scroll view shows its content through its bounds: the content view holds what scrolls and lies at minus
// the content offset, and the scroll view clips to its bounds. Setting the content offset moves the content
// and, when the offset changes, tells the delegate `scrollViewDidScroll:` (a message, so the delegate's own
// method runs); an offset is taken as given, with no clamping, as a programmatic scroll is on the platform.
// Negative offsets are the list pulled down beyond its top.
//
// A table view is a scroll view whose content is a header view (`tableHeaderView`) followed by sections of
// rows. It loads its cells from its data source at its first layout and on each `reloadData`: it asks
// `numberOfSectionsInTableView:` (1 when not answered), `tableView:numberOfRowsInSection:` and
// `tableView:cellForRowAtIndexPath:` for every row, and keeps the cells until the next load (no reuse: the
// lists shown here are short). The header spans the table's width and keeps its height; rows are 44 points
// high, with a 35-point gap before each section of a grouped table (55 points when the data source gives the
// section a title with `tableView:titleForHeaderInSection:`, shown in grey capitals at the foot of the gap)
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

 protected:
  void setContentSize(CGSize size);

 private:
  void placeContent();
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

 private:
  void layoutRows();
  int64_t style_ = 0;
  objc::Weak<objc::Object> dataSource_;
  Ref<View> header_;
  id separatorColor_;
  std::vector<std::vector<Ref<TableViewCell>>> cells_;
  std::vector<Ref<Label>> headers_;  // a section's title, or null
  bool loaded_ = false;
  bool loading_ = false;
};

}  // namespace ui
