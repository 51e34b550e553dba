// What the tweak uses of SpringBoard and the platform: SpringBoard's private classes and their messages, next
// to the public frameworks.
#pragma once

#include "foundation/CFNotificationCenter.h"
#include "foundation/Foundation.h"
#include "objc/runtime.h"
#include "springboard/SpringBoard.h"
#include "substrate/substrate.h"
#include "uikit/UIKit.h"

using objc::id;
using objc::nil;
using objc::SEL;
