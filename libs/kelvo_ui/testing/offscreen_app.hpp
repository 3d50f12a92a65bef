// The one Qt application of a test or benchmark binary, made on first use on
// the offscreen platform and shared by every file of the binary: Qt allows
// one per process, so a second file's call finds the first one's.
#pragma once

#include <QtGui/QGuiApplication>

#include <cstdlib>
#include <cstring>

namespace kelvo_ui::testing {

// `name` is the program name Qt sees; with `keep_platform` a platform the
// environment names already (QT_QPA_PLATFORM) is kept.
inline QGuiApplication& offscreen_app(const char* name = "kelvo_tests", bool keep_platform = false) {
  if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *existing;
  static char program[64];
  std::strncpy(program, name, sizeof program - 1);
  static int argc = 1;
  static char* argv[] = {program, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", keep_platform ? 0 : 1);
  return *new QGuiApplication(argc, argv);
}

}  // namespace kelvo_ui::testing
