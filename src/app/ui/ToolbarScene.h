#pragma once
// What every toolbar view needs before it loads, shared by the real panel and offscreen renders:
// the fonts, the `Theme` and `Rules` singletons, and where the root view lives.
//
// The root view (ToolbarRoot.qml) takes two initial properties: `app`, the application model,
// and `controller`, the ToolbarController that drags the panel (absent in offscreen renders).

#include <QUrl>

namespace corvandel::ToolbarScene {

// Once per process, before the first view loads. `translucent`: a compositor blends the glass.
void prepare(bool translucent);

QUrl rootUrl();

}  // namespace corvandel::ToolbarScene
