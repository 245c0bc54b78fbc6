// MD_ValueTypes: the one list of the nine value types that have typed get,
// add and update operations, and the macros that declare those operations
// from it. Internal to the message library: the public message headers
// include it to declare their typed operations; applications do not use it.
// Preprocessor definitions only; no state.
//
// The list's order is the order of the typed operations in the message's
// virtual table (getters, then adders, then updaters, each in this order),
// which libquorvet and the toolkit library share: never reorder it.
#pragma once

// X(Name, Type, Code, CName) for each value type:
//   Name   completes the operation names: getName, addName, updateName;
//   Type   the value as the operations take it (fully qualified, so that the
//          list also serves outside namespace MD);
//   Code   the type code, a constant of MD::DATATYPES;
//   CName  completes the C functions: MD_Message_get_CName and so on.
#define MD_VALUE_TYPES(X)                               \
    X(Char, char, CHAR, char)                           \
    X(Int, int32_t, INT, int)                           \
    X(Int64, int64_t, INT64, int64)                     \
    X(Float, float, FLOAT, float)                       \
    X(Double, double, DOUBLE, double)                   \
    X(String, ::MD::MD_Message::String, STRING, string) \
    X(Buffer, ::MD::MD_Message::Buffer, BUFFER, buffer) \
    X(DateTime, ::MD::MD_DateTime, DATETIME, datetime)  \
    X(EpochNS, ::MD::MD_EpochNS, EPOCH_NSEC, epoch_ns)

// Declarations of the 27 typed operations in slot order, inside MD_Message
// (pure) or inside an encoding (overrides).
#define MD_DETAIL_GETTER_PURE(Name, Type, Code, CName) \
    virtual bool get##Name(FieldID id, Type& value) const = 0;
#define MD_DETAIL_ADDER_PURE(Name, Type, Code, CName) \
    virtual bool add##Name(FieldID id, Type value) = 0;
#define MD_DETAIL_UPDATER_PURE(Name, Type, Code, CName) \
    virtual bool update##Name(FieldID id, Type value) = 0;
#define MD_DETAIL_GETTER_OVERRIDE(Name, Type, Code, CName) \
    bool get##Name(FieldID id, Type& value) const override;
#define MD_DETAIL_ADDER_OVERRIDE(Name, Type, Code, CName) \
    bool add##Name(FieldID id, Type value) override;
#define MD_DETAIL_UPDATER_OVERRIDE(Name, Type, Code, CName) \
    bool update##Name(FieldID id, Type value) override;

#define MD_TYPED_OPERATIONS_PURE          \
    MD_VALUE_TYPES(MD_DETAIL_GETTER_PURE) \
    MD_VALUE_TYPES(MD_DETAIL_ADDER_PURE)  \
    MD_VALUE_TYPES(MD_DETAIL_UPDATER_PURE)

#define MD_TYPED_OPERATIONS_OVERRIDE          \
    MD_VALUE_TYPES(MD_DETAIL_GETTER_OVERRIDE) \
    MD_VALUE_TYPES(MD_DETAIL_ADDER_OVERRIDE)  \
    MD_VALUE_TYPES(MD_DETAIL_UPDATER_OVERRIDE)

// The member templates of an encoding behind its typed operations, one
// instance per value type: read a field, append one, set one. addChecked
// is the adder's path with every check and report, out of line, for the
// cases that addField's common path leaves to it.
#define MD_TYPED_FAMILY_TEMPLATES                           \
    template <class T>                                      \
    bool getHelper(FieldID id, T& value) const;             \
    template <class T>                                      \
    bool addField(FieldID id, T value);                     \
    template <class T>                                      \
    [[gnu::noinline]] bool addChecked(FieldID id, T value); \
    template <class T>                                      \
    bool updateField(FieldID id, T value);

// MD_Message's overloaded names get, add and update for each value type.
#define MD_DETAIL_OVERLOADS(Name, Type, Code, CName)                 \
    bool get(FieldID id, Type& v) const { return get##Name(id, v); } \
    bool add(FieldID id, Type v) { return add##Name(id, v); }        \
    bool update(FieldID id, Type v) { return update##Name(id, v); }
