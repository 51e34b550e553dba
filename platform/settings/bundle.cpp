// A Settings entry and the preference bundle it names: reading the entry, loading the bundle's shared object
// and finding its principal class.
#include "settings/bundle.h"

#include <dlfcn.h>

#include "device/paths.h"
#include "objc/runtime.h"
#include "plist/property_list.h"

namespace settings {
namespace {

// Names that become one component of a device path.
bool plainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos && name.front() != '.' &&
         name.find('\0') == std::string::npos;
}

const std::string* textIn(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* v = plist::find(dict, key);
  return v ? v->get<std::string>() : nullptr;
}

}  // namespace

base::Expected<Entry> readEntry(std::string_view name) {
  std::string device = std::string(kEntryFolder) + std::string(name) + ".plist";
  if (!plainName(std::string(name)))
    return base::unexpected("no Settings entry can be named \"" + std::string(name) + "\"");
  auto file = plist::readFile(device::hostPath(device));
  auto* root = file ? file->get<plist::Dictionary>() : nullptr;
  const plist::Value* entryValue = root ? plist::find(*root, "entry") : nullptr;
  auto* entry = entryValue ? entryValue->get<plist::Dictionary>() : nullptr;
  if (!entry) return base::unexpected(device + " is missing or holds no entry");
  Entry result;
  if (const std::string* bundle = textIn(*entry, "bundle")) result.bundle = *bundle;
  if (!plainName(result.bundle)) return base::unexpected(device + " names no usable bundle");
  if (const std::string* cell = textIn(*entry, "cell")) result.cell = *cell;
  if (const std::string* label = textIn(*entry, "label")) result.label = *label;
  if (const std::string* icon = textIn(*entry, "icon")) result.icon = *icon;
  if (const plist::Value* controller = plist::find(*entry, "isController"))
    if (const bool* b = controller->get<bool>()) result.isController = *b;
  return result;
}

base::Expected<Bundle> loadBundle(const Entry& entry) {
  if (!plainName(entry.bundle)) return base::unexpected("no bundle can be named \"" + entry.bundle + "\"");
  Bundle bundle;
  bundle.folder = std::string(kBundleFolder) + entry.bundle + ".bundle";
  std::string infoPath = bundle.folder + "/Info.plist";
  auto info = plist::readFile(device::hostPath(infoPath));
  auto* dict = info ? info->get<plist::Dictionary>() : nullptr;
  if (!dict) return base::unexpected(infoPath + " is missing or unreadable");
  const std::string* principal = textIn(*dict, "NSPrincipalClass");
  if (!principal || principal->empty()) return base::unexpected(infoPath + " names no NSPrincipalClass");
  const std::string* executable = textIn(*dict, "CFBundleExecutable");
  std::string object = executable ? *executable : entry.bundle;
  if (!plainName(object)) return base::unexpected(infoPath + " names no usable CFBundleExecutable");
  bundle.executable = bundle.folder + "/" + object;
  if (!dlopen(device::hostPath(bundle.executable).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    const char* reason = dlerror();
    return base::unexpected("cannot load " + bundle.executable + ": " + (reason ? reason : "unknown error"));
  }
  bundle.principalClass = objc::objc_getClass(*principal);
  objc::Class viewController = objc::objc_getClass("UIViewController");
  if (!bundle.principalClass || !bundle.principalClass->isSubclassOf(viewController))
    return base::unexpected(bundle.executable + " defines no page class " + *principal);
  return bundle;
}

}  // namespace settings
