// MD_Variant: the message library's dynamically typed value, one field value
// of any kind the messages carry or a map of values to values, plus the owned
// byte buffer BufferHolder and the conversion error BadVariantCast.
// A value exclusively owns its heap payload and copies deeply; it has no
// shared state, so each thread may use its own values. It must not be
// changed while another thread reads it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <typeinfo>

#include "MD/MD_DateTime.h"
#include "MD/MD_EpochNS.h"

namespace MD {

// Kind of a value. The numbers are the type codes of the message library
// where one exists (so a kind compares with a code:
// `v.GetType() == DATATYPES::STRING`); MAP and DUMMY are the variant's own.
enum VarType : int32_t {
    DUMMY = -1,
    CHAR = 1,
    INT = 2,
    SHORT = 3,
    FLOAT = 4,
    DOUBLE = 5,
    STRING = 6,
    MAP = 13,
    BUFFER = 14,
    UINT = 16,
    UINT64 = 18,
    INT64 = 19,
    DATETIME = 20,
    EPOCH_NSEC = 22,
};

class BadVariantCast : public std::bad_cast {
public:
    const char* what() const noexcept override;
};

// Owned bytes of a BUFFER value, allocated with the C allocator.
struct BufferHolder {
    BufferHolder() = default;
    // Copies `size` bytes. On allocation failure the holder stays empty.
    BufferHolder(uint32_t size, const void* bytes);
    BufferHolder(const BufferHolder& other);
    BufferHolder& operator=(const BufferHolder& other);
    ~BufferHolder();

    uint32_t size = 0;
    unsigned char* data = nullptr;
};

class MD_Variant;
typedef std::map<MD_Variant, MD_Variant> VariantMap;

class MD_Variant {
public:
    union DataRep {
        DataRep() : i64data(0) {}
        char cdata;
        int16_t sdata;
        int32_t idata;    // INT, and the bits of UINT
        int64_t i64data;  // INT64, and the bits of UINT64
        float fdata;
        double ddata;
        MD_DateTime* dtdata;
        MD_EpochNS etdata;
        BufferHolder* rawdata;
        std::string* strdata;
        VariantMap* mapdata;
    };

    MD_Variant() = default;
    MD_Variant(char v);
    MD_Variant(int v);
    MD_Variant(long v);
    MD_Variant(unsigned int v);
    MD_Variant(unsigned long v);
    MD_Variant(float v);
    MD_Variant(double v);
    MD_Variant(const MD_DateTime& v);
    MD_Variant(MD_EpochNS v);
    MD_Variant(const std::string& v);
    MD_Variant(const char* v);
    MD_Variant(const MD_Variant& other);
    ~MD_Variant();

    static MD_Variant CreateChar(char v);
    static MD_Variant CreateShort(int16_t v);
    static MD_Variant CreateInt(int32_t v);
    static MD_Variant CreateInt64(int64_t v);
    static MD_Variant CreateUnsignedInt(uint32_t v);
    static MD_Variant CreateUnsignedInt64(uint64_t v);
    static MD_Variant CreateFloat(float v);
    static MD_Variant CreateDouble(double v);
    static MD_Variant CreateDateTime(const MD_DateTime& v);
    static MD_Variant CreateEpochNS(MD_EpochNS v);
    static MD_Variant CreateString(std::string v);
    static MD_Variant CreateBuffer(const BufferHolder& v);
    static MD_Variant CreateBuffer(const void* bytes, uint32_t size);
    static MD_Variant CreateMap(const VariantMap& v);
    // A value of `kind` read from raw bytes: the kind's width for the
    // fixed-width kinds (size not consulted), `size` bytes for STRING and
    // BUFFER. Other codes give a value of that code without payload.
    static MD_Variant CopyRaw(const void* bytes, uint32_t size, VarType kind);

    MD_Variant& operator=(const MD_Variant& other);
    MD_Variant& operator=(char v);
    MD_Variant& operator=(short v);
    MD_Variant& operator=(int v);
    MD_Variant& operator=(unsigned int v);
    MD_Variant& operator=(long v);
    MD_Variant& operator=(unsigned long v);
    MD_Variant& operator=(float v);
    MD_Variant& operator=(double v);
    MD_Variant& operator=(const MD_DateTime& v);
    MD_Variant& operator=(MD_EpochNS v);
    MD_Variant& operator=(const std::string& v);
    MD_Variant& operator=(const char* v);
    MD_Variant& operator=(const BufferHolder& v);
    MD_Variant& operator=(const VariantMap& v);

    // Setters: replace kind and payload. The raw forms read the kind's width
    // from `raw` (unaligned reads are fine).
    void Char(char v);
    void Short(int16_t v);
    void Short(const void* raw);
    void Int(int32_t v);
    void Int(const void* raw);
    void UnsignedInt(uint32_t v);
    void UnsignedInt(const void* raw);
    void Int64(int64_t v);
    void Int64(const void* raw);
    void UnsignedInt64(uint64_t v);
    void UnsignedInt64(const void* raw);
    void Float(float v);
    void Float(const void* raw);
    void Double(double v);
    void Double(const void* raw);
    void DateTime(const MD_DateTime& v);
    void DateTime(const void* raw);  // the 8-byte form of MD_DateTime
    void EpochNS(MD_EpochNS v);
    void EpochNS(const void* raw);
    void String(const std::string& v);
    void String(const char* v);
    void String(const char* v, uint32_t length);
    void Buffer(const BufferHolder& v);
    void Buffer(const void* bytes, uint32_t length);
    void Map(const VariantMap& v);

    // Refills the value as `kind` from `length` raw bytes; returns `length`.
    // Fixed-width kinds and DATETIME read exactly their width, whatever
    // `length` says; MAP gives an empty map.
    uint32_t copy(const void* bytes, VarType kind, uint32_t length);

    VarType GetType() const { return type; }
    void CheckTypeOrThrow(VarType kind) const;

    // Typed accessors; each throws BadVariantCast for another kind.
    char Char() const;
    int16_t Short() const;
    int32_t& Int();
    const int32_t& Int() const;
    uint32_t UnsignedInt() const;
    int64_t& Int64();
    const int64_t& Int64() const;
    uint64_t UnsignedInt64() const;
    float Float() const;
    double Double() const;
    MD_DateTime DateTime() const;
    MD_EpochNS& EpochNS();
    const MD_EpochNS& EpochNS() const;
    std::string& String();
    const std::string& String() const;
    BufferHolder& Buffer();
    const BufferHolder& Buffer() const;
    VariantMap& Map();
    const VariantMap& Map() const;

    // Size in bytes of the value; 0 for the empty value and unknown codes.
    uint32_t len() const;
    // The value's bytes (see len()), or null for MAP, empty and unknown codes.
    const void* getDataPtr() const;

    // Conversions; each returns a new value and throws BadVariantCast when
    // the conversion is impossible.
    char CastChar() const;
    int16_t CastShort() const;
    int32_t CastInt() const;
    uint32_t CastUnsignedInt() const;
    int64_t CastInt64() const;
    uint64_t CastUnsignedInt64() const;
    float CastFloat() const;
    double CastDouble() const;
    std::string CastString() const;
    BufferHolder CastBuffer() const;
    VariantMap CastMap() const;

    // Different kinds order by kind number. Same kinds order by payload;
    // every ordering involving a NaN is false. Two DATETIME values compare
    // by their packed word, two empty values (or two of an unknown code)
    // are equal.
    bool operator==(const MD_Variant& o) const;
    bool operator!=(const MD_Variant& o) const;
    bool operator<(const MD_Variant& o) const;
    bool operator>(const MD_Variant& o) const;
    bool operator<=(const MD_Variant& o) const;
    bool operator>=(const MD_Variant& o) const;

    // Releases the heap payload of the current kind; the kind is unchanged.
    void DestroyExisting();

    VarType type = VarType::DUMMY;
    DataRep data;

private:
    // Takes over kind and payload of `other`, whose payload must be owned by
    // nobody else afterwards.
    void adopt(VarType kind, const DataRep& payload);
    int64_t integer_intermediate(bool wide) const;
};

std::ostream& operator<<(std::ostream& os, const MD_Variant& v);

}  // namespace MD
