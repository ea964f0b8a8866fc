// Loading libpelkqelta.so at run time: the exports are found at their version node, internal
// routines are not found at all.
#include "abi_exports.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Opens the library afresh for each test. RTLD_NOW resolves the undefined functions during dlopen,
// so an unresolved one fails in SetUp and not at a later call.
class LoadedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        library = ::dlopen(PELK_SHARED_OBJECT, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when there is no handle to
        // close.
        if (library != nullptr) {
            EXPECT_EQ(::dlclose(library), 0) << ::dlerror();
        }
    }

    void* versioned(const char* name, const char* version = "LIBPELKQELTA_1.0") const {
        return ::dlvsym(library, name, version);
    }

    void* library = nullptr;
};

} // namespace

TEST_F(LoadedLibrary, VersionAndErrorTextAreReachableAtTheNode) {
    using Version = int (*)();
    using LastError = const char* (*)();
    const auto version = reinterpret_cast<Version>(versioned("qelta_getversion"));
    ASSERT_NE(version, nullptr) << ::dlerror();
    EXPECT_EQ(version(), 1);
    // The unversioned lookup finds the same default version.
    EXPECT_EQ(reinterpret_cast<Version>(::dlsym(library, "qelta_getversion")), version);

    const auto last_error = reinterpret_cast<LastError>(versioned("qelta_getlasterror"));
    ASSERT_NE(last_error, nullptr) << ::dlerror();
    ASSERT_NE(last_error(), nullptr);
    EXPECT_STREQ(last_error(), "");

    // The name exists but this version does not, so a null result shows that the lookup compares
    // versions too.
    EXPECT_EQ(versioned("qelta_getversion", "LIBPELKQELTA_2.0"), nullptr);
}

TEST_F(LoadedLibrary, InternalRoutinesStayHidden) {
    // The _ZN entries are mangled C++ names that encode the parameter types, such as
    // resolve_host(const char*). When a signature changes, its entry must follow, or the lookup
    // returns null whether or not the routine is hidden.
    const char* const hidden[] = {
        "pb_encode",
        "pb_decode",
        "pb_ostream_from_buffer",
        "_ZN9pelkqelta12resolve_hostEPKc",
        "_ZN9pelkqelta10last_errorB5cxx11Ev",
        "_ZN9pelkqelta7crc5_ofEPKhm",
        "_ZN9pelkqelta12FrameChannel4feedEPKhi",
    };
    for (const char* name : hidden) {
        EXPECT_EQ(::dlsym(library, name), nullptr) << name;
    }
}
