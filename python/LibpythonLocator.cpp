#include "python/LibpythonLocator.h"

#include "host/core/Platform.h"
#include "python/PythonPluginResources.h"

#include <stdexcept>
#include <system_error>

namespace Kestrion::LibpythonLocator
{
	namespace
	{
		/// Removes the script and its folder when the run ends, however it ends.
		class TemporaryScript
		{
		public:
			explicit TemporaryScript(const Filesystem::Path& tempFolder)
				: m_folder(Filesystem::createPrivateDirectory(tempFolder, "kestrion-python-"))
				, m_file(m_folder / Filesystem::randomPath("%%%%%%.py").string())
			{
			}
			~TemporaryScript()
			{
				Filesystem::File file(m_file);
				if (file.exists())
					file.remove();
				std::error_code ec;
				std::filesystem::remove(m_folder.std(), ec);
			}
			TemporaryScript(const TemporaryScript&) = delete;
			TemporaryScript& operator=(const TemporaryScript&) = delete;

			const Filesystem::Path& file() const { return m_file; }

		private:
			Filesystem::Path m_folder;
			Filesystem::Path m_file;
		};
	}

	std::string run(const std::string& executable, const Filesystem::Path& tempFolder)
	{
		std::string script;
		{
			Repository_PythonPluginResources repository;
			auto buffer = repository.query("Tools/find_libpython.py");
			if (!buffer)
				throw std::runtime_error("The libpython locator script could not be read");
			script = std::string(buffer->text());
		}
		TemporaryScript temporary(tempFolder);
		Filesystem::File(temporary.file()).writeText({script}, Filesystem::File::WriteMode::CreatePrivate);
		return Platform::runAndReadOutput(executable, {temporary.file().string()}).value_or(std::string());
	}
}
