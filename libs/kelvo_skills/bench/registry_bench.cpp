// Loading a registry of 1,000 skill folders from disk (target: under 50 ms),
// with the built-in skills and a few rules, as a workspace start-up does.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_skills/metadata.hpp"
#include "kelvo_skills/registry.hpp"

namespace {

namespace fs = std::filesystem;

// Writes count skill folders, skill-0 up to skill-(count-1), each with a small SKILL.md, into a
// temporary directory on construction. A count of zero or less writes nothing. root() refers into
// dir_, so the tree has to outlive any reference taken from it.
class SkillTree {
 public:
  explicit SkillTree(int count) {
    for (int i = 0; i < count; ++i) {
      std::string name = "skill-" + std::to_string(i);
      kelvo_base::testing::write_below(dir_.path(), name + "/SKILL.md",
                                       "---\nname: " + name + "\ndescription: Does task number " + std::to_string(i) +
                                           ".\nmetadata:\n  short-description: task " + std::to_string(i) +
                                           "\n---\n\n## Steps\n\n1. Read the code.\n2. Change it.\n3. Test it.\n");
    }
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  kelvo_base::testing::TempDir dir_;
};

void BM_LoadThousandSkills(benchmark::State& state) {
  SkillTree tree(1000);
  // The tree is written before this loop, so the timing covers the load and not the creation of
  // the files.
  for (auto _ : state) {
    // Rebuilt on each pass because the load takes it by move.
    kelvo_skills::registry::SkillRegistryOptions options;
    options.roots.push_back({kelvo_api::skills::skill_source::Workspace{}, tree.root(), "workspace://.agents/skills"});
    // One rule of each kind: the first matches by name and disables skill-7, while the second
    // addresses skill-9 by path but sets neither enabled nor exposure, so it costs a comparison
    // and changes no result.
    options.rules = {{"skill-7", {}, false, {}}, {{}, "workspace://.agents/skills/skill-9/SKILL.md", {}, {}}};
    options.include_builtins = true;
    auto registry = kelvo_skills::registry::SkillRegistry::load(std::move(options));
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_LoadThousandSkills)->Unit(benchmark::kMillisecond);

// The parsing share of the load above, without the file system.
void BM_ParseThousandSkillTexts(benchmark::State& state) {
  const std::string text =
      "---\nname: skill-1\ndescription: Does task number 1.\nmetadata:\n  short-description: task 1\n---\n\n"
      "## Steps\n\n1. Read the code.\n2. Change it.\n3. Test it.\n";
  for (auto _ : state) {
    // A thousand parses per pass, so that one pass can be set against one load of the
    // thousand-skill tree.
    for (int i = 0; i < 1000; ++i) {
      auto skill = kelvo_skills::metadata::skill_from_markdown(text, kelvo_api::skills::skill_source::Workspace{},
                                                               "workspace://s/SKILL.md",
                                                               kelvo_api::skills::SkillExposure::Global, std::nullopt);
      benchmark::DoNotOptimize(skill);
    }
  }
}
BENCHMARK(BM_ParseThousandSkillTexts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
