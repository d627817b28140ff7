#pragma once
// Shows the parameters of a properties block, one row each, and writes the edits back. Parameters
// with the attribute "hidden" set to "true" get no row. A parameter that lists its choices is
// chosen from their names, one that takes 0 or 1 is a check box, any other is a text field; its
// label is the "label" attribute and its tooltip the "tooltip" attribute. A parameter may be given
// a control of its own, which then receives the stored value and writes the edited one.
#include "host/core/Properties.h"
#include "host/settingsui/ParamControl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

namespace Kestrion
{
	class PropertiesWidget : public QWidget
	{
	public:
		/// `block` (may be null) is shown at once; `extra` (may be null) is placed below the rows.
		PropertiesWidget(const Properties* block, QWidget* parent = nullptr, QWidget* extra = nullptr);
		~PropertiesWidget() override;

		/// Takes ownership of the control, which edits the parameter from now on.
		void setParamControl(const std::string& paramName, std::unique_ptr<ParamControl> control);
		ParamControl* paramControl(const std::string& paramName) const;

		/// Shows the block's values.
		void setProperties(const Properties* block);
		/// Writes the shown values into the block.
		void writeProperties(Properties* block) const;

		/// The text editor of a parameter without a control of its own; null when it has no row
		/// or is edited otherwise.
		QLineEdit* editor(const std::string& paramName) const;
		/// The choice box of a parameter that lists its choices; null for others.
		QComboBox* choiceBox(const std::string& paramName) const;
		/// The check box of a parameter that takes 0 or 1; null for others.
		QCheckBox* checkBox(const std::string& paramName) const;

	private:
		QFormLayout* m_layout;
		std::map<std::string, std::unique_ptr<ParamControl>> m_controls;
		std::map<std::string, QLineEdit*> m_editors;
		std::map<std::string, QComboBox*> m_choices;
		std::map<std::string, QCheckBox*> m_checks;
		std::map<std::string, bool> m_placed;
	};
}
