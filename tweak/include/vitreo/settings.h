// The preference format the tweak and its pane share: the domain, the notification that announces a change,
// and each setting's key, stored kind and the value an absent key takes.
//
// This is the one description of it. The tweak's reader (reloadSettings, the tint lookup), the pane's
// specifier list (written from it at build time by prefs/specifiers), the simulator's dump and the tests all
// take keys and defaults from here. A new setting is a row below and a call in forEach, then its uses: a
// field of TweakSettingsRecord and a step of reloadSettings when the tweak caches it, its reader, and its
// cell in prefs/specifiers.
//
// Header only; it needs nothing but the standard library.
#pragma once

// The settings as the tweak read them last (filled at load and on every reload notification).
struct TweakSettingsRecord {
  float blurAlpha;          // "blurslid": the overlay's opacity
  bool customColorEnabled;  // "customenabled": tint the overlay with "blurcolor"
  bool darkBlurEnabled;     // "darkblurenabled": dark blur, else light
  bool musicColorEnabled;   // "musiccolorenabled": show the panel tinted with the artwork's colour
};

inline constexpr const char* kPreferencesDomain = "com.ondrel.vitreo";
inline constexpr const char* kPreferencesPath = "/var/mobile/Library/Preferences/com.ondrel.vitreo.plist";
// Posted (Darwin) by the preference pane after each change; the tweak reloads its settings.
inline constexpr const char* kReloadNotification = "com.ondrel.vitreo-prefsreload";

namespace vitreo {

// One key of the domain. `T` is what is stored: float for a real number, bool, or const char* for text.
template <class T>
struct Setting {
  const char* key;
  T absent;  // what the tweak takes for an absent key, and the pane's cell shows
  // The field of TweakSettings the tweak caches it in, and that field's name as the simulator's dump shows
  // it; none for a value read from the store where it is used.
  T TweakSettingsRecord::*field = nullptr;
  const char* fieldName = nullptr;
};

namespace setting {

inline constexpr Setting<float> blurslid{"blurslid", 0.8f, &TweakSettingsRecord::blurAlpha, "blurAlpha"};
inline constexpr Setting<bool> customenabled{"customenabled", false, &TweakSettingsRecord::customColorEnabled,
                                             "customColorEnabled"};
inline constexpr Setting<bool> darkblurenabled{"darkblurenabled", true, &TweakSettingsRecord::darkBlurEnabled,
                                               "darkBlurEnabled"};
inline constexpr Setting<bool> musiccolorenabled{
    "musiccolorenabled", false, &TweakSettingsRecord::musicColorEnabled, "musicColorEnabled"};
// Six hexadecimal digits, RRGGBB, no number sign.
inline constexpr Setting<const char*> blurcolor{"blurcolor", "FFBB00"};

// Calls `f` with each setting, in the order of the domain's description.
template <class F>
constexpr void forEach(F&& f) {
  f(blurslid);
  f(customenabled);
  f(darkblurenabled);
  f(musiccolorenabled);
  f(blurcolor);
}

}  // namespace setting
}  // namespace vitreo
