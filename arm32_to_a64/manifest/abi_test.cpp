// Entry-symbol mangling checked by c++filt, and the built-in contract table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "arm32_to_a64/manifest/abi.hpp"

namespace {

// c++filt is the outside oracle for the mangled names.
std::string demangle(const std::string& symbol) {
  // The process id keeps two test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("ko2vr-abi-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the symbol is on disk before the
  // shell opens the file.
  std::ofstream(dir / "sym") << symbol << "\n";
  std::FILE* p = ::popen(("c++filt < " + (dir / "sym").string()).c_str(), "r");
  std::string out;
  char buf[1024];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = p != nullptr ? ::pclose(p) : -1;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << "c++filt is needed as the oracle";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string expected_name(const std::string& name) {
  // The trailing j of the mangled form reads back as unsigned int.
  return "Ko2vrNativeGame::GeneratedWholeAot::Execute_" + name +
         "(Ko2vrNativeGame::Ko2vrWholeAotFrame&, Ko2vrNativeGame::Ko2vrWholeAotContext&, "
         "Ko2vrNativeGame::Ko2vrAotArchitecturalState&, unsigned int)";
}

TEST(Abi, MangledEntryNames) {
  // Each number counts the bytes of the name after it: Execute_ is 8 and ctr_entry_00100000 is 18,
  // hence 26. NS_ refers back to the Ko2vrNativeGame namespace.
  EXPECT_EQ(arm32_to_a64::abi::mangle_execute_symbol("ctr_entry_00100000"),
            "_ZN15Ko2vrNativeGame17GeneratedWholeAot26Execute_ctr_entry_00100000ERNS_18Ko2vrWholeAotFrameERNS_"
            "20Ko2vrWholeAotContextERNS_26Ko2vrAotArchitecturalStateEj");
  EXPECT_NE(arm32_to_a64::abi::mangle_execute_symbol("").find("GeneratedWholeAot8Execute_ERNS_"), std::string::npos);
  EXPECT_NE(arm32_to_a64::abi::mangle_execute_symbol(std::string(92, 'a')).find("GeneratedWholeAot100Execute_"), std::string::npos);
  // With the 8 bytes of Execute_, 91 and 92 give lengths 99 and 100, the step from two digits to
  // three.
  for (const std::string& name : std::vector<std::string>{"ctr_entry_00100000", "sub_0012ABCD", "", "_", std::string(91, 'x'),
                                 std::string(92, 'y'), std::string(300, 'z')})
    EXPECT_EQ(demangle(arm32_to_a64::abi::mangle_execute_symbol(name)), expected_name(name)) << name.size();
}

TEST(Abi, BuiltInContractsAreFreshCopies) {
  auto a = arm32_to_a64::abi::ko2vr_default_external_access();
  EXPECT_FALSE(a.count(0x100000));
  // The edit goes into the local map; a second call that handed out shared storage would show key
  // 1.
  a[1] = arm32_to_a64::abi::ExternalAccess{1, 2, true, false, true};
  EXPECT_FALSE(arm32_to_a64::abi::ko2vr_default_external_access().count(1));
}

}  // namespace
