/*
 * Shows the machine's status in a read-only text box by running this same executable with the
 * status option as a child process and showing what it prints. While the window is visible, a
 * one-second timer collects a finished child's output and starts the next child. A child that is
 * still running is left alone. reader_ holds at most one child, and reading_ records whether its
 * output is still to be collected.
 */
#include "panel/app/audio_status_window.h"

AudioStatusWindow::AudioStatusWindow()
    : juce::DocumentWindow("Pellox - audio status", juce::Colours::white, juce::DocumentWindow::closeButton, true) {
  setUsingNativeTitleBar(true);
  text_.setMultiLine(true);
  text_.setReadOnly(true);
  text_.setCaretVisible(false);
  text_.setFont(juce::Font(juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain));
  text_.setText("reading the machine's status ...", false);
  text_.setSize(640, 260);
  setContentNonOwned(&text_, true);
  setResizable(true, false);
  centreWithSize(getWidth(), getHeight());
}

AudioStatusWindow::~AudioStatusWindow() {
  stopTimer();
  // Only a child that was started and not yet collected is killed.
  if (reading_) reader_.kill();
}

void AudioStatusWindow::visibilityChanged() {
  juce::DocumentWindow::visibilityChanged();
  if (isVisible()) {
    // Reads once as soon as the window shows, instead of waiting a full second for the first tick.
    timerCallback();
    startTimer(kRefreshMs);
  } else {
    stopTimer();
  }
}

void AudioStatusWindow::timerCallback() {
  if (reading_) {
    if (reader_.isRunning()) return;  // a slow machine: show its answer when it comes
    reading_ = false;
    const juce::String answer = reader_.readAllProcessOutput();
    text_.setText(answer.isNotEmpty() ? answer : "the machine gave no status", false);
    juce::Logger::writeToLog("audio status: " + answer.upToFirstOccurrenceOf("\n", false, false));
  }
  const juce::File self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
  // The next read starts right after the last one is collected, so each tick shows the answer to
  // the read begun one tick earlier.
  reading_ = reader_.start(juce::StringArray{self.getFullPathName(), kMachineStatusOption}, juce::ChildProcess::wantStdOut);
  if (!reading_) text_.setText("cannot run " + self.getFullPathName(), false);
}
