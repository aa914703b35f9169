#pragma once
// Opening the server's own database at start-up.
#include <memory>

namespace model { class Db; }

namespace starter {

/// Opens the database of the configuration's mysql section. A missing section
/// or db-name, or a failed connection, is logged at panic level on global::Log
/// (which raises logger::PanicError; start-up then ends with exit status 2).
std::shared_ptr<model::Db> OpenMysql();

}  // namespace starter
