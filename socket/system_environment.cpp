#include "system_environment.h"

#include <QHostInfo>
#include <QUuid>

namespace net {

std::string SystemEnvironment::hostName() const {
    return QHostInfo::localHostName().toStdString();
}

std::time_t SystemEnvironment::now() const {
    return std::time(nullptr);
}

std::string SystemEnvironment::uniqueId() {
    // A random UUID: unique without any state kept between runs of the program.
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

} // namespace net
