// The operations of a take: choosing, countdown, beginning, recording, stopping, the upload
// follow-up, quitting, discarding and the done card's actions.

#include "app/AppModel.h"
#include "app/model/AppModelInternals.h"

namespace corvandel {

void AppModel::refreshSources(std::function<void()> done)
{
    if (done)
        done();
}
void AppModel::refreshSources()
{
    refreshSources({});
}
void AppModel::choose(CaptureMode)
{ }
void AppModel::chooseMode(const QString&)
{ }
void AppModel::record()
{ }
void AppModel::startDisplay(const Display&)
{ }
void AppModel::startDisplayWithId(quint32)
{ }
void AppModel::cancelCountdown()
{ }
void AppModel::closeDone()
{ }
void AppModel::beginNow()
{ }
void AppModel::togglePause()
{ }
void AppModel::stop(const std::string&)
{ }
void AppModel::stopByPerson()
{ }
void AppModel::requestQuit()
{ }
bool AppModel::discard(std::function<void()>)
{
    return false;
}
void AppModel::discard()
{ }
void AppModel::discardAndQuit()
{ }
void AppModel::saveAndQuit()
{ }
void AppModel::dismissQuitPrompt()
{ }
void AppModel::restart()
{ }
void AppModel::rename(const std::string&)
{ }
void AppModel::renameTake(const QString&)
{ }
void AppModel::openEditor()
{ }
void AppModel::copyLink()
{ }
void AppModel::openLibrary()
{ }
void AppModel::leaveTakePhase()
{ }
std::string AppModel::defaultCodecsText() const
{
    return {};
}

}  // namespace corvandel
