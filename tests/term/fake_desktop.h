// A desktop for display tests: a grid the test edits, and a record of what the display reported
// (sizes, keys, clicks, how often it composed). Every call is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pm/display.h"

namespace termtest {

class FakeDesktop : public pm::DesktopView {
 public:
  FakeDesktop(int cols, int rows) : model_(cols, rows) {}

  void compose(pm::CellGrid& grid) override {
    std::lock_guard lock(mutex_);
    for (int row = 0; row < grid.rows(); ++row) {
      for (int col = 0; col < grid.cols(); ++col) {
        grid.at(col, row) = model_.contains(col, row) ? model_.at(col, row) : pm::Cell{};
      }
    }
    grid.cursor = model_.cursor;
    composedSize_ = {grid.cols(), grid.rows()};
    ++composes_;
    changed_.notify_all();
  }
  // Every picture is a whole one: the fake keeps no record of what changed.
  void composeChanges(pm::DesktopPicture& picture) override {
    compose(picture.grid);
    picture.damaged.assign(1, pm::CellRect{0, 0, picture.grid.cols(), picture.grid.rows()});
    picture.whole = true;
  }
  void keyPressed(const pm::KeyEvent& key) override {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
    changed_.notify_all();
  }
  void mouseClicked(int col, int row) override {
    std::lock_guard lock(mutex_);
    clicks_.emplace_back(col, row);
    changed_.notify_all();
  }
  void mouseEvent(const pm::MouseEvent& m) override {
    {
      std::lock_guard lock(mutex_);
      mice_.push_back(m);
      changed_.notify_all();
    }
    pm::DesktopView::mouseEvent(m);  // clicks as the window manager takes them
  }
  void pasted(std::string_view text) override {
    std::lock_guard lock(mutex_);
    pastes_.emplace_back(text);
    changed_.notify_all();
  }
  void resized(int cols, int rows) override {
    std::lock_guard lock(mutex_);
    sizes_.emplace_back(cols, rows);
    pm::CellGrid bigger(cols, rows);
    for (int row = 0; row < rows && row < model_.rows(); ++row) {
      for (int col = 0; col < cols && col < model_.cols(); ++col)
        bigger.at(col, row) = model_.at(col, row);
    }
    bigger.cursor = model_.cursor;
    model_ = std::move(bigger);
    changed_.notify_all();
  }

  // Changes the desktop; the test then calls Display::invalidate() as the window manager would.
  void edit(const std::function<void(pm::CellGrid&)>& change) {
    std::lock_guard lock(mutex_);
    change(model_);
  }
  void text(int col, int row, std::string_view s, pm::Style style = pm::Style::Window) {
    edit([&](pm::CellGrid& g) {
      for (char c : s) g.put(col++, row, {static_cast<std::uint8_t>(c), style});
    });
  }

  // Waits (guarded against hangs only) until `done` holds for what was recorded.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  // Under the lock, for waitFor predicates and checks.
  int composes() const { return composes_; }
  std::pair<int, int> composedSize() const { return composedSize_; }
  const std::vector<pm::KeyEvent>& keys() const { return keys_; }
  const std::vector<std::pair<int, int>>& clicks() const { return clicks_; }
  const std::vector<pm::MouseEvent>& mice() const { return mice_; }
  const std::vector<std::string>& pastes() const { return pastes_; }
  const std::vector<std::pair<int, int>>& sizes() const { return sizes_; }
  template <typename F>
  auto locked(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pm::CellGrid model_;
  int composes_ = 0;
  std::pair<int, int> composedSize_{0, 0};
  std::vector<pm::KeyEvent> keys_;
  std::vector<std::pair<int, int>> clicks_;
  std::vector<pm::MouseEvent> mice_;
  std::vector<std::string> pastes_;
  std::vector<std::pair<int, int>> sizes_;
};

}  // namespace termtest
