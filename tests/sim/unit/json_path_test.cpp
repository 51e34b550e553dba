// The paths of `expect`: dotted steps, filters that pick an element, and ".." that looks at any depth below.
#include <gtest/gtest.h>

#include <string>

#include "json.h"
#include "tree.h"

namespace {

// A dump in small: two views with roles, labels, and a tree whose switch lies three levels down, after a
// label that has an "on" of its own further down.
const char* kState = R"({
  "lockscreen": {"views": [{"role": "wallpaper", "z": -3, "alpha": 1},
                           {"role": "overlay", "z": -1, "alpha": 0.8, "frame": [0, 0, 375, 827]}]},
  "texts": [{"text": "Mail", "frame": [1, 2, 3, 4]}, {"text": "09:41", "frame": [18, 12, 64, 20]}],
  "tree": [{"class": "UIWindow", "subviews": [
             {"class": "UIView", "subviews": [
               {"class": "UILabel", "text": "Dark blur", "subviews": []},
               {"class": "UIView", "subviews": [{"class": "UISwitch", "on": true, "subviews": []}]}]},
             {"class": "UISwitch", "on": false, "subviews": []}]}]
})";

TEST(ExpectPath, FindsWhatEachKindOfStepPicks) {
  const sim::Json state = *sim::Json::parse(kState);
  const std::pair<const char*, const char*> cases[] = {
      {"lockscreen.views.1.role", R"("overlay")"},
      {"lockscreen.views.length", "2"},
      {"lockscreen.views[role=overlay].alpha", "0.8"},
      {"lockscreen.views[z=-3].role", R"("wallpaper")"},  // a number matched as JSON
      {"texts[text=09:41].frame.1", "12"},                // a value holding ":" and read as text
      {"lockscreen.views[role=overlay].frame.length", "4"},
      {"tree..[class=UISwitch].on", "true"},  // depth first: the switch inside the first subview
      {"tree.0.subviews.1.on", "false"},
      {"tree..on", "true"},
      {"..[text=Dark blur].class", R"("UILabel")"},  // from the top, a value with a space
      {"tree..[class=UIView]..[class=UISwitch].on", "true"},
  };
  for (const auto& [path, expected] : cases) {
    auto found = sim::lookup(state, path);
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(found->dump(), expected) << path;
  }
}

TEST(ExpectPath, FindsNothingWhereNothingMatches) {
  const sim::Json state = *sim::Json::parse(kState);
  for (const char* path : {"lockscreen.views[role=music].alpha", "lockscreen.views[colour=red]",
                           "lockscreen.views.2", "lockscreen[role=overlay]", "texts.length.0",
                           "tree..[class=UISlider]", "tree..value", "lockscreen.views.0.role.x"})
    EXPECT_FALSE(sim::lookup(state, path)) << path;
}

TEST(ExpectPath, MalformedPathsAreRefusedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "an empty path"},
      {"texts[text=x", "a \"[\" without its \"]\""},
      {"texts[text]", "a filter is [KEY=VALUE]"},
      {"texts[=x]", "a filter is [KEY=VALUE]"},
      {"tree..", "nothing after \"..\""},
      {"tree....on", "\"..\" in a row"},
      {"texts.", "a step without a name"},
      {"texts.[text=x]", "a step without a name"},
  };
  for (const auto& [path, problem] : cases) {
    EXPECT_EQ(sim::pathProblem(path).value_or("fine"), problem) << path;
    EXPECT_FALSE(sim::lookup(*sim::Json::parse(kState), path)) << path;
  }
  for (const char* path : {"a", "a.b.0", "a[b=c].d", "..x", "a..[b=c]", "a[b=c.d]"})
    EXPECT_FALSE(sim::pathProblem(path)) << path;
}

TEST(TreeText, OneViewALineWithWhatDiffersFromAPlainView) {
  auto tree = sim::Json::parse(R"([{"class": "UIWindow", "frame": [0, 0, 375, 812], "level": 1000, "z": 0,
    "alpha": 1, "hidden": false, "interaction": true, "background": null, "subviews": [
      {"class": "UIImageView", "frame": [0, 0, 375, 827.5], "z": -1, "alpha": 0.8, "hidden": true,
       "interaction": false, "background": "#000000CC", "image": [375, 812, 3], "subviews": [
         {"class": "UILabel", "frame": [18, 12, 64, 20], "z": 0, "alpha": 1, "hidden": false,
          "interaction": true, "background": null, "text": "09:41 \"a\"", "subviews": []}]}]}])");
  ASSERT_TRUE(tree);
  EXPECT_EQ(sim::treeText(*tree),
            "UIWindow (0, 0, 375, 812) level=1000\n"
            "  UIImageView (0, 0, 375, 827.5) z=-1 alpha=0.8 hidden=true interaction=false "
            "background=#000000CC image=[375 812 3]\n"
            "    UILabel (18, 12, 64, 20) text=\"09:41 \\\"a\\\"\"\n");
}

}  // namespace
