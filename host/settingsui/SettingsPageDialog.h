#pragma once
// The settings window of one settings block: the block's page (the plug-in's own when it
// registered one, else the block's parameters in rows) over the stored values, with OK, Apply and
// Cancel. Applying writes the page's values into the stored settings under the block's name; the
// plug-ins read their records from there.
#include "host/core/Properties.h"

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class SettingsPageDialog : public QDialog
	{
	public:
		/// The names and labels ("Python") of the blocks the plug-ins registered, in order.
		static std::vector<std::pair<std::string, std::string>> pages();

		/// A window for the registered block of that name (empty when none is registered).
		explicit SettingsPageDialog(const std::string& settingsName, QWidget* parent = nullptr);
		~SettingsPageDialog() override;

		/// The page shown: the plug-in's or the generic one.
		QWidget* page() const;
		/// Stores the page's values; false when the block is not registered.
		bool apply();

	private:
		std::string m_name;
		Properties m_block;
		class Page;
		QWidget* m_page = nullptr;
	};
}
