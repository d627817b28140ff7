#include "host/settingsui/PropertiesWidget.h"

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
		setProperties(block);
	}

	PropertiesWidget::~PropertiesWidget()
	{
		// Controls go before the widgets they placed here, which Qt deletes with this widget.
		m_controls.clear();
	}

	void PropertiesWidget::setParamControl(const std::string& paramName, std::unique_ptr<ParamControl> control)
	{
		m_controls[paramName] = std::move(control);
		m_placed[paramName] = false;
	}

	ParamControl* PropertiesWidget::paramControl(const std::string& paramName) const
	{
		auto it = m_controls.find(paramName);
		return it == m_controls.end() ? nullptr : it->second.get();
	}

	QLineEdit* PropertiesWidget::editor(const std::string& paramName) const
	{
		auto it = m_editors.find(paramName);
		return it == m_editors.end() ? nullptr : it->second;
	}

	void PropertiesWidget::setProperties(const Properties* block)
	{
		if (!block)
			return;
		for (const auto& entry : block->entries())
		{
			auto hidden = block->paramAttribute(entry.name, "hidden");
			if (hidden && *hidden == "true")
				continue;
			auto label = block->paramAttribute(entry.name, "label").value_or(entry.name);
			if (ParamControl* control = paramControl(entry.name))
			{
				if (!m_placed[entry.name] && control->widget())
				{
					m_layout->addRow(control->widget());
					m_placed[entry.name] = true;
				}
				control->updateValue(entry.null ? std::string() : entry.text, entry.attributes);
				continue;
			}
			QLineEdit*& editor = m_editors[entry.name];
			if (!editor)
			{
				editor = new QLineEdit(this);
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
	}
}
