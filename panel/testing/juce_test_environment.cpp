#include "panel/testing/juce_test_environment.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>

namespace {

class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without DISPLAY the framework tries ":0", which may be the Xvfb of an X test running beside
    // this program: a display that cannot exist keeps unit tests off every screen.
    setenv("DISPLAY", ":65000", 0);
    juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
  }
  void TearDown() override { juce_.reset(); }

 private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

}  // namespace

bool runMessagesUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
  while (!condition()) {
    if (juce::Time::getMillisecondCounter() >= deadline) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

void runPendingMessages(int timeoutMs) { juce::MessageManager::getInstance()->runDispatchLoopUntil(timeoutMs); }
