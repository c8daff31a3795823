// The error value of every command: a kind and a message, shown to the page as one text.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace talvora {

class AppError {
 public:
  enum class Kind { Audio, Window, Auth, ScreenCapture, Io, Other };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError audio(std::string m) { return {Kind::Audio, std::move(m)}; }
  static AppError window(std::string m) { return {Kind::Window, std::move(m)}; }
  static AppError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
  static AppError screen_capture(std::string m) { return {Kind::ScreenCapture, std::move(m)}; }
  static AppError other(std::string m) { return {Kind::Other, std::move(m)}; }
  // An operating-system I/O failure; the message is the error's own description.
  static AppError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static AppError io(std::string description) { return {Kind::Io, std::move(description)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The only form the page ever sees: a fixed prefix per kind followed by the message.
  std::string display() const {
    switch (kind_) {
      case Kind::Audio:
        return "Audio error: " + message_;
      case Kind::Window:
        return "Window error: " + message_;
      case Kind::Auth:
        return "Auth error: " + message_;
      case Kind::ScreenCapture:
        return "Screen capture error: " + message_;
      case Kind::Io:
        return "IO error: " + message_;
      case Kind::Other:
        return message_;
    }
    return message_;
  }

  bool operator==(const AppError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected<AppError>(std::move(e));
}

}  // namespace talvora
