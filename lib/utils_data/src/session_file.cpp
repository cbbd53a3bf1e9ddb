#include "session_file_pimpl.hpp"

namespace vexlar::data {

std::map<SessionFile::RefType, std::string> const SessionFile::dict_reftype_to_str = {
    {RefType::Dark, "Dark"},           {RefType::White, "White"},
    {RefType::WhiteDark, "WhiteDark"}, {RefType::SpectralRadiance, "SpectralRadiance"},
    {RefType::Distance, "Distance"},   {RefType::DontCare, "DontCare"},
};

}  // namespace vexlar::data
