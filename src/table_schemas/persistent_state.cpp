/*
 * Builds the `PersistentState` model class once, on first use, over the current layout.
 */
#include "table_schemas/persistent_state.h"

namespace quarn {

const DBModelClass& PersistentState::model_class() {
  static const DBModelClass model_class("PersistentState", PersistentStateCurrentVersion::table_model(),
                                        DBModel::family());
  return model_class;
}

}  // namespace quarn
