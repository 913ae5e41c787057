#pragma once
// The program's own toolbar (the real ToolbarController and its views) over a model of its own:
// temporary settings and spool, no keychain, a queue that never starts. The pickers' tests look at
// it through screenshots while the overlays are up and click it with xdotool.
//
// Threads: the test's main thread.

#include <memory>
#include <string>

#include <QImage>
#include <QRect>

#include "MediaProbe.h"
#include "app/AppModel.h"
#include "app/DesktopServices.h"
#include "app/ui/ToolbarController.h"

namespace corvandel::testing {

class PickerDesktop;

class RealToolbar : public DesktopServices {
public:
    // Shown, and waited for until X has it on screen.
    explicit RealToolbar(PickerDesktop& desktop);
    ~RealToolbar() override;

    AppModel& model() { return *model_; }
    ToolbarController& controller() { return *toolbar_; }
    // The item of the toolbar's views named `objectName`, in global pixels; empty when none shows.
    QRect itemRect(const std::string& objectName) const;
    // How many times the model asked the program to end.
    int terminations() const { return terminations_; }

    void openURL(const std::string&) override { }
    void copyToClipboard(const std::string&) override { }
    void showSettings() override { }
    std::vector<std::uint32_t> ownWindowIds() override { return {}; }
    void terminate() override { ++terminations_; }

private:
    TemporaryFolder folder_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<ToolbarController> toolbar_;
    int terminations_ = 0;
};

// The mean grey level of `rect` in `image`, and its brightest pixel's.
struct Brightness {
    double mean = 0;
    int brightest = 0;
};
Brightness brightnessOf(const QImage& image, const QRect& rect);

}  // namespace corvandel::testing
