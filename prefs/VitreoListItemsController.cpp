// The page of choices that a list cell of the root page opens: a bold white title, taken from the page's
// navigation item before each appearance.
#include "VitreoPrefs.h"

static id init(id self, SEL) {
  self = msg::init.super(VitreoListItemsController, self);
  if (!self) return nil;

  msg::setTitleView(msg::navigationItem(self), msg::init(msg::alloc(UIView)));

  msg::setTitleLabel(self, newTitleLabel(msg::title(msg::navigationItem(self))));
  msg::addSubview(msg::titleView(msg::navigationItem(self)), msg::titleLabel(self));

  msg::activateConstraints(NSLayoutConstraint, edgeConstraints({msg::titleLabel(self)},
                                                               msg::titleView(msg::navigationItem(self))));

  return self;
}

static void viewWillAppear(id self, SEL, bool animated) {
  msg::viewWillAppear.super(VitreoListItemsController, self, animated);
  msg::setText(msg::titleLabel(self), msg::title(msg::navigationItem(self)));
}

void registerVitreoListItemsController() {
  objc::ClassBuilder<ivars::VitreoListItemsController>("VitreoListItemsController", PSListItemsController)
      .imp(msg::init, &init)
      .imp(msg::viewWillAppear, &viewWillAppear)
      .property<&ivars::VitreoListItemsController::_titleLabel>(msg::titleLabel, msg::setTitleLabel);
}
