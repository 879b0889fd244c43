// Classes made as the interpreter's class statement makes them, from a table of members.
#pragma once

#include "runtime/function.hpp"

namespace zembric::rt {

// A member of a class: a method, or a read-only property (the built-in `property` applied
// to the function as getter alone).
struct Member {
    bool property;
    FunctionDef function;
};

constexpr Member method(const FunctionDef& function) noexcept { return {false, function}; }
constexpr Member property(const FunctionDef& function) noexcept { return {true, function}; }

struct ClassDef {
    const char* name;
    Expr bases = nullptr;  // a tuple; null for a class statement without bases
    StaticSpan<Member> members = {};  // its functions keep their definitions
    Made makes = {};  // a class the members' bodies make instances of, as made (Function::made)
};

// Runs `class <name>(<bases>): <members>` in the module namespace `globals`: the metaclass
// from the bases, its __prepare__, __module__ and __qualname__ entered first, then the
// members in table order, then the metaclass called. Returns the class.
Ref make_class(const ClassDef& def, PyObject* globals) noexcept;

}  // namespace zembric::rt
