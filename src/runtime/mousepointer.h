#pragma once

// The application's mouse pointer as one value. QGuiApplication keeps its
// override cursors on a stack, so "busy, busy, default" would leave one busy
// pointer behind; here showing the default always ends at the default.
namespace runtime {

enum class Pointer { Default, Busy };

class MousePointer
{
public:
    static void set(Pointer pointer);
    static Pointer current();
};

} // namespace runtime
