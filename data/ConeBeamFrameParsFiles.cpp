// The frame-correction files: "MotionDetected.txt" (one flag per line), "MotionDetPars.txt" (six
// detector pose values per frame and line) and "IsoMatrices.txt" (a key frame and its 16 matrix
// values, column by column, each followed by a space). Numbers carry 17 significant digits so
// that poses and iso-matrices read back exactly; the files live in a folder the caller names.
#include "data/ConeBeamFramePars.h"

#include "host/core/AtomicFile.h"
#include "host/core/Log.h"

#include <Eigen/LU>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <optional>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamFramePars";
		constexpr const char* kFlagsFile = "MotionDetected.txt";
		constexpr const char* kDetectorFile = "MotionDetPars.txt";
		constexpr const char* kIsoFile = "IsoMatrices.txt";

		void logInfo(std::string message) { Log::logLazy(Log::Info, kCategory, [&] { return std::move(message); }); }
		// A few numbers per frame for a few hundred thousand frames; a larger file is none of these.
		constexpr std::uint64_t kMaxParsFileBytes = std::uint64_t(64) << 20;

		void logWarning(std::string message) { Log::logLazy(Log::Warning, kCategory, [&] { return std::move(message); }); }

		std::ostringstream numberStream()
		{
			std::ostringstream out;
			out.imbue(std::locale::classic());
			out << std::setprecision(17);
			return out;
		}

		bool writeFile(const std::filesystem::path& path, const std::string& content)
		{
			if (writeFileAtomically(path.string(), content))
				return true;
			Log::logLazy(Log::Error, kCategory, [&] { return "Could not write " + path.string() + "."; });
			return false;
		}

		/// The white-space separated tokens of a file, or nothing when it does not exist or cannot
		/// be read; one that exists but cannot be read (no regular file, larger than such a file
		/// can be) is warned about and clears `ok`.
		std::optional<std::vector<std::string>> readTokens(const std::filesystem::path& path, bool& ok)
		{
			std::string text, reason;
			if (!readWholeFile(path.string(), text, &reason, {}, kMaxParsFileBytes))
			{
				std::error_code ec;
				if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
				{
					logWarning("Ignored " + path.string() + ": " + reason + ".");
					ok = false;
				}
				return std::nullopt;
			}
			std::istringstream in(text);
			std::vector<std::string> tokens;
			for (std::string token; in >> token;)
				tokens.push_back(std::move(token));
			return tokens;
		}

		/// A whole token as a number (nan and inf spelled as the stream writes them).
		template <class T>
		std::optional<T> parse(const std::string& token)
		{
			T value{};
			const char* first = token.data();
			const char* last = token.data() + token.size();
			const auto result = std::from_chars(first, last, value);
			if (result.ec != std::errc() || result.ptr != last)
				return std::nullopt;
			return value;
		}

		void refuse(const std::filesystem::path& path, const std::string& why)
		{
			logWarning("Ignored " + path.string() + ": " + why + ".");
		}
	}

	bool ConeBeamFramePars::save(const std::string& folder) const
	{
		std::error_code ec;
		std::filesystem::create_directories(folder, ec);
		if (!std::filesystem::is_directory(folder, ec))
		{
			Log::logLazy(Log::Error, kCategory, [&] { return "Could not create the folder " + folder + "."; });
			return false;
		}
		const std::filesystem::path dir(folder);
		bool ok = true;

		std::ostringstream flags = numberStream();
		for (bool flag : m_motionTags)
			flags << (flag ? 1 : 0) << '\n';
		if (writeFile(dir / kFlagsFile, flags.str()))
			logInfo("Saved motion detected frame numbers.");
		else
			ok = false;

		std::ostringstream detector = numberStream();
		for (int i = 0; i < frameCount(); ++i)
			for (int k = 0; k < 6; ++k)
				detector << m_detPars[6 * size_t(i) + size_t(k)] << (k < 5 ? ' ' : '\n');
		if (writeFile(dir / kDetectorFile, detector.str()))
			logInfo("Saved detector motion parameters.");
		else
			ok = false;

		std::ostringstream iso = numberStream();
		const size_t keys = std::min(m_isoFrames.size(), m_isoMatrices.size());
		for (size_t k = 0; k < keys; ++k)
		{
			iso << m_isoFrames[k] << ' ';
			for (int c = 0; c < 4; ++c)
				for (int r = 0; r < 4; ++r)
					iso << m_isoMatrices[k](r, c) << ' ';
			iso << '\n';
		}
		if (writeFile(dir / kIsoFile, iso.str()))
			logInfo("Saved " + std::to_string(keys) + " iso matrices.");
		else
			ok = false;
		return ok;
	}

	bool ConeBeamFramePars::load(const std::string& folder)
	{
		const std::filesystem::path dir(folder);
		const size_t n = size_t(frameCount());
		bool ok = true;

		if (n != 0)
			if (const auto tokens = readTokens(dir / kFlagsFile, ok))
			{
				std::vector<bool> flags(n, false);
				bool valid = true;
				for (size_t i = 0; i < std::min(n, tokens->size()) && valid; ++i)
				{
					const auto value = parse<int>((*tokens)[i]);
					valid = value && (*value == 0 || *value == 1);
					if (valid)
						flags[i] = *value == 1;
				}
				if (valid)
				{
					m_motionTags = std::move(flags);
					logInfo("Loaded motion detected frame numbers.");
				}
				else
				{
					refuse(dir / kFlagsFile, "every flag must be 0 or 1");
					ok = false;
				}
			}

		if (n != 0)
			if (const auto tokens = readTokens(dir / kDetectorFile, ok))
			{
				std::vector<double> values;
				for (size_t i = 0; i < std::min(6 * n, tokens->size()); ++i)
				{
					const auto value = parse<double>((*tokens)[i]);
					if (!value)
						break;
					values.push_back(*value);
				}
				if (values.size() == std::min(6 * n, tokens->size()))
				{
					// A short file sets the frames it holds; the others keep their values.
					std::copy(values.begin(), values.end(), m_detPars.begin());
					logInfo("Loaded detector motion parameters.");
				}
				else
				{
					refuse(dir / kDetectorFile, "it holds text that is not a number");
					ok = false;
				}
			}

		if (const auto tokens = readTokens(dir / kIsoFile, ok))
		{
			constexpr size_t kRecord = 17;
			std::vector<int> frames;
			MatrixList matrices;
			bool valid = tokens->size() % kRecord == 0;
			for (size_t start = 0; valid && start < tokens->size(); start += kRecord)
			{
				const auto key = parse<int>((*tokens)[start]);
				Eigen::Matrix4d m;
				valid = key.has_value();
				for (int k = 0; k < 16 && valid; ++k)
				{
					const auto value = parse<double>((*tokens)[start + 1 + size_t(k)]);
					valid = value.has_value();
					if (valid)
						m(k % 4, k / 4) = *value;
				}
				if (valid)
				{
					frames.push_back(*key);
					matrices.push_back(m);
				}
			}
			if (valid)
			{
				m_isoFrames = std::move(frames);
				m_isoMatrices = std::move(matrices);
				logInfo("Loaded " + std::to_string(m_isoMatrices.size()) + " iso matrices.");
				m_isoSteps.clear();
				for (size_t k = 0; k < m_isoMatrices.size(); ++k)
					m_isoSteps.push_back(k == 0 ? m_isoMatrices[0] : Eigen::Matrix4d(m_isoMatrices[k] * m_isoMatrices[k - 1].inverse()));
			}
			else
			{
				refuse(dir / kIsoFile, "every line must hold a key frame and 16 numbers");
				ok = false;
			}
		}
		return ok;
	}
}
