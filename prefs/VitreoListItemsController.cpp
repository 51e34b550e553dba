// The page of choices that a list cell of the root page opens: a bold white title, taken from the page's
// navigation item before each appearance.
#include "VitreoPrefs.h"

static id init(id self, SEL) {
  self = msg::init.super(VitreoListItemsController, self);
  if (!self) return nil;

  msg::setTitleView(msg::navigationItem(self), msg::init(msg::alloc(UIView)));

  msg::setTitleLabel(self, msg::initWithFrame(msg::alloc(UILabel), CGRectMake(0, 0, 10, 10)));
  msg::setFont(msg::titleLabel(self), msg::boldSystemFontOfSize(UIFont, 17));
  msg::setTranslatesAutoresizingMaskIntoConstraints(msg::titleLabel(self), false);
  msg::setText(msg::titleLabel(self), msg::title(msg::navigationItem(self)));
  msg::setTextColor(msg::titleLabel(self), msg::whiteColor(UIColor));
  msg::setTextAlignment(msg::titleLabel(self), 1);

  msg::addSubview(msg::titleView(msg::navigationItem(self)), msg::titleLabel(self));

  id titleView = msg::titleView(msg::navigationItem(self));
  msg::activateConstraints(
      NSLayoutConstraint,
      NSArrayLiteral({
          msg::constraintEqualToAnchor(msg::topAnchor(msg::titleLabel(self)), msg::topAnchor(titleView)),
          msg::constraintEqualToAnchor(msg::leadingAnchor(msg::titleLabel(self)),
                                       msg::leadingAnchor(titleView)),
          msg::constraintEqualToAnchor(msg::trailingAnchor(msg::titleLabel(self)),
                                       msg::trailingAnchor(titleView)),
          msg::constraintEqualToAnchor(msg::bottomAnchor(msg::titleLabel(self)),
                                       msg::bottomAnchor(titleView)),
      }));

  return self;
}

static void viewWillAppear(id self, SEL, bool animated) {
  msg::viewWillAppear.super(VitreoListItemsController, self, animated);
  msg::setText(msg::titleLabel(self), msg::title(msg::navigationItem(self)));
}

static id titleLabel(id self, SEL) {
  return ivars::of<ivars::VitreoListItemsController>(self)->_titleLabel;
}
static void setTitleLabel(id self, SEL, id value) {
  ivars::of<ivars::VitreoListItemsController>(self)->_titleLabel = value;
}

void registerVitreoListItemsController() {
  objc::ClassBuilder<ivars::VitreoListItemsController>("VitreoListItemsController", PSListItemsController)
      .imp(msg::init, &init)
      .imp(msg::viewWillAppear, &viewWillAppear)
      .imp(msg::titleLabel, &titleLabel)
      .imp(msg::setTitleLabel, &setTitleLabel);
}
