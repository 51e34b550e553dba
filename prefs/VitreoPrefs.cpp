// The bundle's load-time initialiser: its classes exist before the Settings app asks for the principal one.
// The appearance settings and the page of choices come first, as the root page makes and names them.
#include "VitreoPrefs.h"

__attribute__((constructor)) static void vitreoPrefsInit() {
  registerVitreoAppearanceSettings();
  registerVitreoListItemsController();
  registerVitreoPrefsListController();
}
