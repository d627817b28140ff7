#include "python/ActiveEnvironmentControl.h"

#include "host/settingsui/QtIcons.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>

#include <algorithm>

namespace Kestrion
{
	ActiveEnvironmentControl::FileChooser ActiveEnvironmentControl::s_chooseFile = [](QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
		return QFileDialog::getOpenFileName(parent, caption, dir, filter);
	};

	ActiveEnvironmentControl::ActiveEnvironmentControl(const std::string& paramName)
		: ParamControl(paramName)
	{
		m_comboBox = new QComboBox();
		m_comboBox->setEditable(false);
		QObject::connect(m_comboBox, &QComboBox::currentTextChanged, this, [this](const QString& text) { activeEnvironmentChanged.emitSignal(text.toStdString()); });
		m_addButton = new QToolButton();
		m_addButton->setIcon(QtHelpers::generateMultiSizeIcon("IconAdd"));
		QObject::connect(m_addButton, &QToolButton::clicked, this, [this] { addEnvironment(); });
		m_removeButton = new QToolButton();
		m_removeButton->setIcon(QtHelpers::generateMultiSizeIcon("IconRemove"));
		QObject::connect(m_removeButton, &QToolButton::clicked, this, [this] { removeEnvironment(); });
		auto* layout = new QHBoxLayout();
		layout->setContentsMargins(0, 0, 0, 0);
		layout->addWidget(m_comboBox);
		layout->addWidget(m_addButton);
		layout->addWidget(m_removeButton);
		m_widget = new QWidget();
		m_widget->setLayout(layout);
		updateComboBoxItems();
	}

	ActiveEnvironmentControl::~ActiveEnvironmentControl()
	{
		// The widget belongs to whatever it was placed in; one never placed goes with the control.
		if (m_widget && !m_widget->parent())
			delete m_widget;
	}

	void ActiveEnvironmentControl::updateValue(const std::string& value, const std::vector<PropertiesDetail::Attribute>&) { setActiveEnvironment(value); }

	void ActiveEnvironmentControl::retrieveValue(Properties* properties) const
	{
		if (properties)
			properties->setParam(paramName(), activeEnvironment());
	}

	QWidget* ActiveEnvironmentControl::widget() const { return m_widget; }

	void ActiveEnvironmentControl::configure(const Properties* properties)
	{
		m_environments.clear();
		if (properties)
			properties->param("environments", m_environments);
		updateComboBoxItems();
	}

	void ActiveEnvironmentControl::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("environments", m_environments);
		properties->setParamType("environments", static_cast<PropertiesDetail::ParamType>(1));
	}

	void ActiveEnvironmentControl::setEnvironments(std::vector<std::string> environments)
	{
		m_environments = std::move(environments);
		updateComboBoxItems();
	}

	void ActiveEnvironmentControl::setActiveEnvironment(const std::string& environment)
	{
		if (m_comboBox)
			m_comboBox->setCurrentText(QString::fromStdString(environment));
	}

	std::string ActiveEnvironmentControl::activeEnvironment() const { return m_comboBox ? m_comboBox->currentText().toStdString() : std::string(); }

	void ActiveEnvironmentControl::updateComboBoxItems()
	{
		m_comboBox->clear();
		for (const auto& environment : m_environments)
			m_comboBox->addItem(QString::fromStdString(environment));
		m_removeButton->setEnabled(!m_environments.empty());
	}

	void ActiveEnvironmentControl::addEnvironment()
	{
		QString chosen = s_chooseFile(m_widget.data(), QCoreApplication::translate("Kestrion::ParamControl", "Select Python Interpreter"), QString(),
									  "Python Interpreter (python*);;Shared libraries (*.so*);;All Files (*)");
		if (chosen.isEmpty())
			return;
		m_environments.push_back(chosen.toStdString());
		updateComboBoxItems();
		m_comboBox->setCurrentText(chosen);
	}

	void ActiveEnvironmentControl::removeEnvironment()
	{
		const std::string current = activeEnvironment();
		auto it = std::find(m_environments.begin(), m_environments.end(), current);
		if (it != m_environments.end())
			m_environments.erase(it);
		updateComboBoxItems();
	}
}
