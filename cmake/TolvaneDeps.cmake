# Imported targets of the system libraries the areas use. Each is looked up once here
# so areas only name them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Document packages: ZIP archives. libgsf (GLib) only writes OLE test fixtures; the
# executable reads compound files with our own reader and links no GLib.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GSF REQUIRED IMPORTED_TARGET libgsf-1)
# zlib: raw DEFLATE of compressed metafile pictures in binary Office drawings.
if(NOT TARGET ZLIB::ZLIB)
  find_package(ZLIB REQUIRED)
endif()
find_package(OpenSSL REQUIRED)
# RE2: linear-time matching for every pattern that comes from users or models.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(CURL REQUIRED)
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
# Boost.URL: URL parsing and origins for the skill endpoint host.
if(NOT TARGET Boost::url)
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
endif()
# libgit2: the agent branch workspace reads and writes git objects and references with it.
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
# Desktop control: keyboard and mouse injection over the X11 protocol with its XTEST
# extension (libxcb, no Xlib), and PNG decoding and encoding of screen captures.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
