// Asio's out-of-line code, compiled once for the whole tree when the build
// declares it separately compiled (the debug builds; see cmake/Lumerk.cmake).
// The optimised builds keep it inline in every file and compile nothing here.
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/impl/src.hpp>
#endif
