/*
 * Builds one row per visible parameter and moves values between the rows and a properties block.
 * setProperties makes a row when it first meets a parameter and reuses it on later calls;
 * writeProperties goes through the maps filled that way. Rows are not removed, so a write covers
 * the parameters of earlier blocks too.
 */
#include "host/settingsui/PropertiesWidget.h"

#include "host/core/SettingText.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Kestrion
{
	PropertiesWidget::PropertiesWidget(const Properties* block, QWidget* parent, QWidget* extra)
		: QWidget(parent)
	{
		auto* outer = new QVBoxLayout(this);
		m_layout = new QFormLayout();
		outer->addLayout(m_layout);
		if (extra)
			outer->addWidget(extra);
		// No control can be registered yet, so a block passed here gets built-in editors. To use
		// controls, pass null, call setParamControl, then setProperties.
		setProperties(block);
	}

	PropertiesWidget::~PropertiesWidget()
	{
		// Controls go before the widgets they placed here, which Qt deletes with this widget.
		m_controls.clear();
	}

	// The control must not be null, since writeProperties calls it unchecked. Its row appears with
	// the next setProperties, not here.
	void PropertiesWidget::setParamControl(const std::string& paramName, std::unique_ptr<ParamControl> control)
	{
		// A control already held under this name is destroyed here; clearing the placed flag lets
		// the new one get its row.
		m_controls[paramName] = std::move(control);
		m_placed[paramName] = false;
	}

	ParamControl* PropertiesWidget::paramControl(const std::string& paramName) const
	{
		auto it = m_controls.find(paramName);
		return it == m_controls.end() ? nullptr : it->second.get();
	}

	namespace
	{
		template <class W>
		W* findIn(const std::map<std::string, W*>& map, const std::string& name)
		{
			auto it = map.find(name);
			return it == map.end() ? nullptr : it->second;
		}
	}

	QLineEdit* PropertiesWidget::editor(const std::string& paramName) const { return findIn(m_editors, paramName); }

	QComboBox* PropertiesWidget::choiceBox(const std::string& paramName) const { return findIn(m_choices, paramName); }

	QCheckBox* PropertiesWidget::checkBox(const std::string& paramName) const { return findIn(m_checks, paramName); }

	void PropertiesWidget::setProperties(const Properties* block)
	{
		if (!block)
			return;
		for (const auto& entry : block->entries())
		{
			// Only the exact text "true" hides a parameter. Without a row, writeProperties leaves
			// its value in the block alone.
			auto hidden = block->paramAttribute(entry.name, "hidden");
			if (hidden && *hidden == "true")
				continue;
			auto label = block->paramAttribute(entry.name, "label").value_or(entry.name);
			if (ParamControl* control = paramControl(entry.name))
			{
				// A control whose widget is null stays unplaced, and the next call tries again.
				if (!m_placed[entry.name] && control->widget())
				{
					m_layout->addRow(control->widget());
					m_placed[entry.name] = true;
				}
				// A null entry reaches the control as empty text.
				control->updateValue(entry.null ? std::string() : entry.text, entry.attributes);
				continue;
			}
			const QString tooltip = QString::fromStdString(block->paramAttribute(entry.name, "tooltip").value_or(""));
			const auto choices = SettingText::choicesOf(entry);
			if (!choices.empty())
			{
				// Stored as the choice's number, or as its name where the entry takes names.
				const bool byNumber = SettingText::typeText(entry) == "choice";
				// A reference into the map: the first lookup inserts null, and the new box is
				// stored through it.
				QComboBox*& box = m_choices[entry.name];
				if (!box)
				{
					box = new QComboBox(this);
					for (const auto& c : choices)
						box->addItem(QString::fromStdString(c.name), byNumber ? QString::number(c.number) : QString::fromStdString(c.name));
					box->setToolTip(tooltip);
					m_layout->addRow(QString::fromStdString(label), box);
				}
				// Item data is text for numbers as well, so a stored " 2 " is trimmed and finds
				// the item with data "2". Text that matches no choice leaves the selection as it
				// was.
				const int index = box->findData(QString::fromStdString(entry.text).trimmed());
				if (index >= 0)
					box->setCurrentIndex(index);
				continue;
			}
			if (SettingText::typeText(entry) == "0 or 1")
			{
				QCheckBox*& check = m_checks[entry.name];
				if (!check)
				{
					check = new QCheckBox(this);
					check->setToolTip(tooltip);
					m_layout->addRow(QString::fromStdString(label), check);
				}
				bool on = false;
				// Checked only when the value can be read and is true; a failed read shows as
				// unchecked.
				check->setChecked(block->param(entry.name, on) && on);
				continue;
			}
			QLineEdit*& editor = m_editors[entry.name];
			if (!editor)
			{
				editor = new QLineEdit(this);
				editor->setToolTip(tooltip);
				m_layout->addRow(QString::fromStdString(label), editor);
			}
			editor->setText(QString::fromStdString(entry.text));
		}
	}

	void PropertiesWidget::writeProperties(Properties* block) const
	{
		if (!block)
			return;
		for (const auto& [name, control] : m_controls)
			control->retrieveValue(block);
		for (const auto& [name, editor] : m_editors)
			block->setParamText(name, editor->text().toStdString());
		// A box with nothing selected is skipped, so the block keeps its text.
		for (const auto& [name, box] : m_choices)
			if (box->currentIndex() >= 0)
				block->setParamText(name, box->currentData().toString().toStdString());
		for (const auto& [name, check] : m_checks)
			block->setParamText(name, check->isChecked() ? "1" : "0");
	}
}
