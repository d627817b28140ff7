#include "io/ProjectionMatrixFiles.h"

#include "data/ConeBeamGeometry.h"
#include "data/MatrixTextLine.h"
#include "host/core/AtomicFile.h"
#include "host/core/Log.h"
#include "host/core/StringUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <locale>
#include <optional>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ProjectionMatrixIoAlgorithm";

		// A line of 16 numbers at full precision for each of a few hundred thousand frames; a larger
		// file is no matrix file.
		constexpr std::uint64_t kMaxMatrixFileBytes = std::uint64_t(256) << 20;

		void logError(std::string message) { Log::logLazy(Log::Error, kCategory, [&] { return std::move(message); }); }

		/// The values of one line, or nothing (with the reason and the line logged) when a piece is
		/// no number: all of a piece must be its number (a carriage return may end the line).
		std::optional<std::vector<double>> lineValues(const std::string& line, size_t lineNumber)
		{
			std::vector<double> values;
			bool failed = false;
			size_t index = 0;
			for (const std::string& piece : String::split(line, " "))
			{
				if (piece.empty())
					continue;
				++index;
				errno = 0;
				char* end = nullptr;
				const double v = std::strtod(piece.c_str(), &end);
				const bool whole = end != piece.c_str() && (*end == '\0' || (*end == '\r' && end[1] == '\0'));
				if (!whole || errno == ERANGE)
				{
					// Reported for the first bad piece; the rest of the line is still converted.
					if (!failed)
						// Named by its place: a message never quotes what a file holds.
						logError("Error converting value " + std::to_string(index) + " of line " + std::to_string(lineNumber) + " to double.");
					failed = true;
					continue;
				}
				values.push_back(v);
			}
			if (failed)
				return std::nullopt;
			return values;
		}

		template <class List>
		bool readLines(const std::string& path, List& out)
		{
			using Matrix = typename List::value_type;
			constexpr int count = int(Matrix::RowsAtCompileTime * Matrix::ColsAtCompileTime);
			out.clear();
			std::string text, reason;
			if (!readWholeFile(path, text, &reason, {}, kMaxMatrixFileBytes))
			{
				logError("Could not open " + path + ": " + reason);
				return false;
			}
			std::istringstream in(text);
			List read;
			std::string line;
			size_t lineNumber = 0;
			while (std::getline(in, line))
			{
				++lineNumber;
				if (line.empty())
					continue;
				const auto values = lineValues(line, lineNumber);
				if (!values)
					return false;
				if (int(values->size()) != count)
				{
					logError("Expected " + std::to_string(count) + " values per line, got " + std::to_string(values->size()) + " values.");
					return false;
				}
				Matrix m;
				for (int k = 0; k < count; ++k)
					m(k / 4, k % 4) = (*values)[size_t(k)];
				read.push_back(m);
			}
			if (read.empty())
			{
				logError("Loaded file was empty!");
				return false;
			}
			out = std::move(read);
			return true;
		}

		template <class List>
		std::string fileText(const List& matrices, int precision)
		{
			std::ostringstream text;
			text.imbue(std::locale::classic());
			text.precision(precision);
			for (const auto& m : matrices)
				writeMatrixLine(text, m);
			return text.str();
		}
	}

	bool readProjectionMatrices(const std::string& path, Matrix4dList& out) { return readLines(path, out); }
	bool readProjectionMatrices(const std::string& path, Matrix34dList& out) { return readLines(path, out); }

	std::string matrixFileText(const Matrix34dList& matrices, int precision) { return fileText(matrices, precision); }
	std::string matrixFileText(const Matrix4dList& matrices, int precision) { return fileText(matrices, precision); }

	bool loadIniFormat(const std::string& path, ConeBeamGeometry& geometry, int width, int height)
	{
		// The legacy geometry's own tracker reader is the one reader of the format.
		return geometry.loadMatrices(path, width, height, ConeBeamGeometry::IniFormat);
	}

	Eigen::Matrix3d matrixImageToPixel2D(int width, int height, const Eigen::Vector2d& spacing)
	{
		Eigen::Matrix3d T;
		T << 1.0 / spacing.x(), 0.0, 0.5 * width - 0.5, 0.0, 1.0 / spacing.y(), 0.5 * height - 0.5, 0.0, 0.0, 1.0;
		return T;
	}

	Eigen::Matrix3d matrixPixelToImage2D(int width, int height, const Eigen::Vector2d& spacing)
	{
		Eigen::Matrix3d A;
		A << spacing.x(), 0.0, spacing.x() * (0.5 - 0.5 * width), 0.0, spacing.y(), spacing.y() * (0.5 - 0.5 * height), 0.0, 0.0, 1.0;
		return A;
	}
}
