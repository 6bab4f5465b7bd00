#include "exchange/field_body.h"

namespace exchange {

BodyFacts FieldBody::facts() {
    text_ = controls_.fieldText(Field::Data);
    given_ = 0;
    return bodyFacts(text_);
}

std::string_view FieldBody::next() {
    const std::string_view part = std::string_view(text_).substr(given_, partSize);
    given_ += part.size();
    return part;
}

} // namespace exchange
