#pragma once
// The editor of the active Python environment on the settings page: a list of the known
// environments to choose from, with buttons to add one (a file chosen by the user) and to remove the
// shown one. The list travels in the block as the list parameter "environments".
#include "frame/sdk/SignalImpl.h"
#include "host/core/Configurable.h"
#include "host/settingsui/ParamControl.h"

#include <QComboBox>
#include <QPointer>
#include <QString>
#include <QToolButton>

#include <functional>
#include <string>
#include <vector>

namespace Kestrion
{
	class ActiveEnvironmentControl : public ParamControl, public Configurable
	{
	public:
		/// Asks the user for a file: parent, caption, start folder, filter; empty when cancelled.
		using FileChooser = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
		/// The modal file dialog by default; tests put an answer of their own here.
		static FileChooser s_chooseFile;

		explicit ActiveEnvironmentControl(const std::string& paramName);
		~ActiveEnvironmentControl() override;

		void updateValue(const std::string& value, const std::vector<PropertiesDetail::Attribute>& attributes) override;
		void retrieveValue(Properties* properties) const override;
		QWidget* widget() const override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		void setEnvironments(std::vector<std::string> environments);
		const std::vector<std::string>& environments() const { return m_environments; }
		void setActiveEnvironment(const std::string& environment);
		std::string activeEnvironment() const;
		void updateComboBoxItems();

		/// The combo box's text whenever it changes.
		SignalImpl<false, std::string> activeEnvironmentChanged;

		QComboBox* comboBox() const { return m_comboBox; }
		QToolButton* addButton() const { return m_addButton; }
		QToolButton* removeButton() const { return m_removeButton; }

	private:
		void addEnvironment();
		void removeEnvironment();

		std::vector<std::string> m_environments;
		QPointer<QWidget> m_widget;
		QComboBox* m_comboBox = nullptr;
		QToolButton* m_addButton = nullptr;
		QToolButton* m_removeButton = nullptr;
	};
}
