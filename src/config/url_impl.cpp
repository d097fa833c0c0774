// Boost.URL compiled once for the whole program (its headers are used
// without the separately built library).
#include <boost/url/src.hpp>
