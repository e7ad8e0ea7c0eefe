// A C++ exception that escapes the engine must reach Python as the panic
// exception, with every borrow given back.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "borrow.h"
#include "errors.h"
#include "python_api.h"

namespace tolvark::python {
namespace {

// The interpreter is started once per suite and never finalized. TearDown clears any exception a
// test left behind, so the next test starts with no error set.
class PanicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Passing 0 to Py_InitializeEx skips installing the interpreter's signal handlers inside the
    // test binary.
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void TearDown() override { PyErr_Clear(); }

  // The raised exception's str(), and whether it is the panic exception.
  static std::string take_panic_message() {
    // Taking the exception also clears the error indicator.
    Ref raised(PyErr_GetRaisedException());
    EXPECT_TRUE(raised);
    if (!raised) return {};
    EXPECT_TRUE(PyObject_IsInstance(raised.get(), panic_exception_type()) == 1);
    Ref text(PyObject_Str(raised.get()));
    Py_ssize_t size = 0;
    // When str() fails, or its text cannot be given as UTF-8, the message is empty.
    const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
  }
};

// Because the panic exception is not an Exception subclass, a Python "except Exception" does not
// catch it. The second check shows the same type object comes back on each call.
TEST_F(PanicTest, PanicIsABaseExceptionButNotAnException) {
  PyObject* panic = panic_exception_type();
  ASSERT_NE(panic, nullptr);
  EXPECT_EQ(PyObject_IsSubclass(panic, PyExc_BaseException), 1);
  EXPECT_EQ(PyObject_IsSubclass(panic, PyExc_Exception), 0);
  EXPECT_EQ(panic, panic_exception_type());
}

TEST_F(PanicTest, StandardExceptionBecomesPanicWithItsMessage) {
  // The UTF-8 em dash checks that the message reaches Python byte for byte.
  PyObject* result = run_guarded([]() -> PyObject* { throw std::runtime_error("engine broke \xE2\x80\x94 badly"); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(take_panic_message(), "engine broke \xE2\x80\x94 badly");
}

TEST_F(PanicTest, OtherThrownValuesBecomePanicToo) {
  // A thrown int carries no message, so only a non-empty text is required.
  PyObject* result = run_guarded([]() -> PyObject* { throw 42; });
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(take_panic_message().empty());
}

// The Borrow destructor runs during unwinding, before run_guarded catches the exception. So the
// flag is back at 0, and an exclusive borrow succeeds again.
TEST_F(PanicTest, BorrowIsGivenBackWhenTheBodyThrows) {
  for (BorrowKind kind : {BorrowKind::Shared, BorrowKind::Exclusive}) {
    BorrowFlag flag;
    PyObject* result = run_guarded([&]() -> PyObject* {
      Borrow borrow(flag, kind);
      EXPECT_TRUE(borrow.held());
      EXPECT_NE(flag.value(), 0);
      throw std::length_error("too long");
    });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(take_panic_message(), "too long");
    EXPECT_EQ(flag.value(), 0);
    Borrow again(flag, BorrowKind::Exclusive);
    EXPECT_TRUE(again.held());
  }
}

TEST_F(PanicTest, SuccessfulBodyPassesItsResultThrough) {
  // On success no error is set, and the caller owns the returned reference, hence the Py_DECREF.
  PyObject* result = run_guarded([]() -> PyObject* { return PyLong_FromLong(7); });
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PyLong_AsLong(result), 7);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  Py_DECREF(result);
}

}  // namespace
}  // namespace tolvark::python
