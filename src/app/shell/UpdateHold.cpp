/*
 * Links the model's phase and the updater in two directions: the updater pulls its busy state
 * through isBusy, and the model's signals push a queued idle(). Both paths read the model's state
 * at the moment they run.
 */
#include "app/shell/UpdateHold.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "app/AppModel.h"
#include "app/Updater.h"

namespace corvandel {

bool updateMustWait(const AppModel& model)
{
    const auto kind = model.phase().kind;
    return model.takeStarting() || model.choosingTarget() ||
        (kind != AppModel::PhaseKind::ready && kind != AppModel::PhaseKind::done);
}

void holdUpdatesDuringTakes(Updater& updater, AppModel& model, QObject* context)
{
    QPointer<AppModel> watched(&model);
    updater.isBusy = [watched] { return watched && updateMustWait(*watched); };
    const auto settled = [watched, &updater, context] {
        if (!watched)
            return;
        const auto kind = watched->phase().kind;
        if (kind != AppModel::PhaseKind::ready && kind != AppModel::PhaseKind::done)
            return;
        QMetaObject::invokeMethod(
            context, [&updater] { updater.idle(); }, Qt::QueuedConnection);
    };
    QObject::connect(&model, &AppModel::phaseChanged, context, settled);
    QObject::connect(&model, &AppModel::choosingTargetChanged, context, settled);
    // The model may have settled before these connections existed, and then no signal would tell.
    settled();
}

}  // namespace corvandel
