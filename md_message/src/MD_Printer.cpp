// MD_MsgPrinter: renders a message as text, one line per field, in the
// normal style (label and value) or the price style (the _WHOLE/_NUM/_DENOM
// fields of a fractional price folded into one decimal line). Serves the
// message's stream output, PriceOutput and the validation walk's report.
// Runs in the caller's thread; reads the message and the dictionary without
// locks and changes neither.
#include <iomanip>
#include <ostream>
#include <string>

#include "MD/MD_Message.h"

namespace MD {

namespace {

constexpr int LABEL_WIDTH = 22;

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "<label padded to the column> = <value>" and a flushed line end.
template <class Label, class Value>
void write_line(std::ostream& os, const Label& label, const Value& value) {
    os << std::left << std::setw(LABEL_WIDTH) << label << " = " << value << std::endl;
}

}  // namespace

void MD_MsgPrinter::print(std::ostream& os) const {
    // The walk ends at the iterator's end mark (id 65535).
    for (MD_Message::const_iterator it = m_msg.begin(), end = m_msg.end(); it != end; ++it) {
        if (m_style == PRICE)
            printFieldPrice(it->first, it->second, os);
        else
            printFieldNormal(it->first, it->second, os);
    }
}

void MD_MsgPrinter::print_field_label(FieldID id, std::ostream& os) const {
    const MD_FieldMap& fmap = *MD_FieldMap::instance();
    MD_FieldMap::const_iterator rec = fmap.findById(id);
    if (m_resolve_fids_to_field_names && rec != fmap.end())
        os << rec->name;
    else
        os << static_cast<unsigned>(id);
}

void MD_MsgPrinter::printFieldNormal(FieldID id, const MD_Variant& value, std::ostream& os) const {
    os << std::left << std::setw(LABEL_WIDTH);
    print_field_label(id, os);
    os << " = " << value << std::endl;
}

void MD_MsgPrinter::printFieldPrice(FieldID id, const MD_Variant& value, std::ostream& os) const {
    const MD_FieldMap& fmap = *MD_FieldMap::instance();
    const std::string& name = fmap.idToName(id);  // throws for an unknown id
    if (ends_with(name, "_NUM") || ends_with(name, "_DENOM")) return;

    // A _WHOLE field folds its companions in; one that does not hold an
    // integer is printed as a plain line instead of being read as one.
    if (ends_with(name, "_WHOLE") && value.GetType() == VarType::INT) {
        const std::string base = name.substr(0, name.size() - 6);
        MD_FieldMap::const_iterator num_rec = fmap.findByName(base + "_NUM");
        MD_FieldMap::const_iterator denom_rec = fmap.findByName(base + "_DENOM");
        if (num_rec != fmap.end() && denom_rec != fmap.end()) {
            const int32_t whole = value.Int();
            int32_t num = 0, denom = 100, read;
            if (m_msg.getInt(num_rec->id, read)) num = read;
            if (m_msg.getInt(denom_rec->id, read)) denom = read;
            const double price = denom < 1 ? 0.0
                                           : static_cast<double>(num) / static_cast<double>(denom) +
                                                 static_cast<double>(whole);
            write_line(os, base, price);
            return;
        }
    }
    write_line(os, name, value);
}

std::ostream& operator<<(std::ostream& os, const MD_MsgPrinter& printer) {
    printer.print(os);
    return os;
}

std::ostream& operator<<(std::ostream& os, const MD_Message& msg) {
    return os << MD_MsgPrinter(msg, MD_MsgPrinter::NORMAL, true);
}

std::ostream& operator<<(std::ostream& os, const PriceOutput& out) {
    return os << MD_MsgPrinter(*out.m_msg, MD_MsgPrinter::PRICE, true);
}

}  // namespace MD
