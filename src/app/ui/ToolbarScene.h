#pragma once
// What every toolbar view needs before it loads, shared by the real panel and offscreen renders:
// the fonts, the `Theme` and `Rules` singletons, and where the root view lives.
//
// The root view (ToolbarRoot.qml) takes one initial property: `app`, the application model.

#include <QUrl>

namespace corvandel::ToolbarScene {

// Once per process, before the first view loads. `translucent`: a compositor blends the glass.
void prepare(bool translucent);

QUrl rootUrl();

}  // namespace corvandel::ToolbarScene
