/*
 * Serves a stored copy of the Data field as successive views, which a later facts() or release()
 * may invalidate.
 */
#include "exchange/field_body.h"

namespace exchange {

BodyFacts FieldBody::facts() {
    if (!taken_ || changes_ == FieldChanges::Unknown) {
        text_ = controls_.fieldText(Field::Data);
        facts_ = bodyFacts(text_);
        taken_ = true;
    }
    given_ = 0;
    return facts_;
}

void FieldBody::release() {
    text_ = std::string();
    taken_ = false;
    given_ = 0;
}

std::string_view FieldBody::next() {
    // Once given_ equals the text's size, substr returns an empty view instead of throwing.
    const std::string_view part = std::string_view(text_).substr(given_, partSize);
    given_ += part.size();
    return part;
}

} // namespace exchange
