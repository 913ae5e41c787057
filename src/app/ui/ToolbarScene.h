#pragma once
// What every toolbar view needs before it loads, shared by the real panel and offscreen renders:
// the fonts, the `Theme` and `Rules` singletons, and where the root view lives.
//
// The root view (ToolbarRoot.qml) takes one initial property: `app`, the application model.

#include <QColor>
#include <QImage>
#include <QUrl>

namespace corvandel::ToolbarScene {

// Once per process, before the first view loads. `translucent`: a compositor blends the glass.
void prepare(bool translucent);

QUrl rootUrl();

// The toolbar for `model` as it shows now, drawn without any window on screen (also under the
// offscreen platform): the whole content with its margin filled with `background`, at `scale`
// times the screen's pixels per point; the image's device pixel ratio says how many that makes.
// Call prepare() first. No other Qt Quick window may be drawing meanwhile.
QImage renderOffscreen(QObject* model, QColor background, double scale = 1);

}  // namespace corvandel::ToolbarScene
