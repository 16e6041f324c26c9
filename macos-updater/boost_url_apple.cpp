// Boost.URL's library code, compiled into the macOS build from Boost's
// headers so that the program links no Boost library (the Linux build links
// Debian's libboost_url).
#include <boost/url/src.hpp>
